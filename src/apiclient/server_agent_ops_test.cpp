// The server agent's operations and the server-account password rotation
// against a loopback HTTPS server standing in for the service: what each
// sends, the body check made before sending, error answers by status, and
// that debug dumps hide the issued token and crypt entries.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/server_accounts_api.h"
#include "apiclient/gen/server_agent_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

class ServerAgentOpsTest : public testsupport::RecordingServerTest {};

using testsupport::As;
using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

ServerAccountsRotatePasswordRequest RotateBody() {
  ServerAccountsRotatePasswordRequest r;
  r.SetUserAccessMethod(UserAccessMethod{}.SetIdentity("m1"));
  return r;
}

TEST_F(ServerAgentOpsTest, EachOperationPostsItsBodyAsJSON) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  const std::string rotate_body =
      R"({"user_access_method":{"access_credential":"","brokered":false,"identity":"m1",)"
      R"("resource_status":"","server_host_name":"","sudo_display_name":"","user_access_type":""}})";
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string target, body;
  };
  const std::vector<Case> cases = {
      {"rotate",
       [&] {
         return Of(api.ServerAccountsAPI.RotateServerAccountPassword(bg, "acme", "a/b c")
                       .Body(RotateBody())
                       .Execute());
       },
       "/v1/teams/acme/server_accounts/a%2Fb%20c/rotate_password", rotate_body},
      {"rotate, a placeholder inside a value stays text",
       [&] {
         return Of(api.ServerAccountsAPI.RotateServerAccountPassword(bg, "t", "{team_name}")
                       .Body(RotateBody())
                       .Execute());
       },
       "/v1/teams/t/server_accounts/%7Bteam_name%7D/rotate_password", rotate_body},
      {"events",
       [&] {
         return Of(api.ServerAgentAPI.LogServerEvents(bg)
                       .Body(ServerEventBatchRequest{}.SetEvents({}))
                       .Execute());
       },
       "/v1/server_events", R"({"events":[]})"},
      {"refresh",
       [&] {
         return Of(api.ServerAgentAPI.RefreshServerToken(bg)
                       .Body(RefreshServerTokenRequest{}.SetHostname("h"))
                       .Execute());
       },
       "/v1/refresh_server_token",
       R"({"configuration":null,"hostname":"h","machine":{"network":null},)"
       R"("os":{"arch":"","platform":"","platform_family":"","release":"","type":""}})"},
      {"account state",
       [&] {
         return Of(api.ServerAgentAPI.ServerAccountState(bg)
                       .Body(ServerAccountStateRequest{}.SetSyncFullAccountPolicy(true))
                       .Execute());
       },
       "/v1/server_account_state", R"({"sync_full_account_policy":true})"},
      {"sync, JSON accepted only",
       [&] {
         return Of(api.ServerAgentAPI.SyncServer(bg)
                       .Body(ServerSyncRequest{}.SetProtocol("v2"))
                       .Execute());
       },
       "/v1/server_sync", R"({"protocol":"v2"})"},
  };
  for (const Case& c : cases) {
    Answer(200, "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    ExpectLast(c.name, "POST", c.target, kJSON, kJSON, c.body);
  }
}

TEST_F(ServerAgentOpsTest, WithoutABodyNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  const std::vector<std::function<Sent()>> cases = {
      [&] { return Of(api.ServerAccountsAPI.RotateServerAccountPassword(bg, "t", "a").Execute()); },
      [&] { return Of(api.ServerAgentAPI.LogServerEvents(bg).Execute()); },
      [&] { return Of(api.ServerAgentAPI.RefreshServerToken(bg).Execute()); },
      [&] { return Of(api.ServerAgentAPI.ServerAccountState(bg).Execute()); },
      [&] { return Of(api.ServerAgentAPI.SyncServer(bg).Execute()); },
  };
  for (const auto& run : cases) {
    Sent s = run();
    EXPECT_EQ(s.err.Message(), "body is required and must be specified");
    EXPECT_EQ(s.response, nullptr);
  }
  EXPECT_TRUE(targets_.empty());
}

TEST_F(ServerAgentOpsTest, ABuilderKeepsItsOwnCopyOfTheBody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto start = client_->ServerAgentAPI.SyncServer(bg);
  ServerSyncRequest req;
  req.SetProtocol("one");
  auto first = start.Body(req);
  req.SetProtocol("two");
  auto second = start.Body(req);
  req.SetProtocol("three");
  Answer(200, "{}");
  ASSERT_FALSE(first.Execute().Err);
  ExpectLast("first", "POST", "/v1/server_sync", kJSON, kJSON, R"({"protocol":"one"})");
  ASSERT_FALSE(second.Execute().Err);
  ExpectLast("second", "POST", "/v1/server_sync", kJSON, kJSON, R"({"protocol":"two"})");
  EXPECT_EQ(start.Execute().Err.Message(), "body is required and must be specified");
}

TEST_F(ServerAgentOpsTest, ListedStatusesGiveTheirRecordsOthersAnAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  auto rotate = [&] {
    return Of(api.ServerAccountsAPI.RotateServerAccountPassword(bg, "t", "a")
                  .Body(RotateBody())
                  .Execute());
  };
  auto events = [&] {
    return Of(api.ServerAgentAPI.LogServerEvents(bg).Body(ServerEventBatchRequest{}).Execute());
  };
  auto refresh = [&] {
    return Of(
        api.ServerAgentAPI.RefreshServerToken(bg).Body(RefreshServerTokenRequest{}).Execute());
  };
  auto state = [&] {
    return Of(
        api.ServerAgentAPI.ServerAccountState(bg).Body(ServerAccountStateRequest{}).Execute());
  };
  auto sync = [&] {
    return Of(api.ServerAgentAPI.SyncServer(bg).Body(ServerSyncRequest{}).Execute());
  };
  const std::string nottype = R"({"code":409,"message":"conflict","nottype":"n"})";
  const std::string type = R"({"code":409,"message":"conflict","type":"t"})";
  const std::vector<testsupport::ErrorAnswer> cases = {
      {"rotate 400", rotate, 400, As<BadRequestResponse>(), nottype},
      {"rotate 401", rotate, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"rotate 403", rotate, 403, As<ForbiddenUAMResponse>(), nottype},
      {"rotate 404", rotate, 404, As<NotFoundResponse>(), nottype},
      {"rotate 409", rotate, 409, As<ConflictResponse>(), nottype},
      {"rotate 503", rotate, 503, nullptr, "conflict"},
      {"events 400", events, 400, As<BadRequestResponse>(), nottype},
      {"events 401", events, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"events 404", events, 404, nullptr, "conflict"},
      {"events 503", events, 503, As<ServiceUnavailableResponse>(), type},
      {"refresh 400", refresh, 400, As<BadRequestResponse>(), nottype},
      {"refresh 404", refresh, 404, As<NotFoundResponse>(), nottype},
      {"refresh 503", refresh, 503, As<ServiceUnavailableResponse>(), type},
      {"refresh 409", refresh, 409, nullptr, "conflict"},
      {"state 401", state, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"state 403", state, 403, nullptr, "conflict"},
      {"state 404", state, 404, As<NotFoundResponse>(), nottype},
      {"sync 400", sync, 400, As<BadRequestResponse>(), nottype},
      {"sync 401", sync, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"sync 404", sync, 404, As<NotFoundResponse>(), nottype},
      {"sync 503", sync, 503, As<ServiceUnavailableResponse>(), type},
  };
  // 503's record names its kind "type", the others "nottype".
  const std::string body = R"({"code":409,"message":"conflict","nottype":"n","type":"t"})";
  ExpectErrorAnswers(cases, body);
}

TEST_F(ServerAgentOpsTest, BodiesThatDoNotDecodeAndEmptyAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  auto state = [&] {
    return api.ServerAgentAPI.ServerAccountState(bg).Body(ServerAccountStateRequest{}).Execute();
  };
  Answer(401, "<html>no</html>", "text/html");
  auto r = state();
  EXPECT_TRUE(r.Err.Message().starts_with(
      "non-successful status code: 401: error unmarshalling response body into "
      "UnauthorizedAccessResponse: "))
      << r.Err.Message();
  ASSERT_EQ(r.Err.Causes().size(), 2u);
  EXPECT_EQ(r.Err.Causes()[0].Message(), "non-successful status code: 401");
  EXPECT_TRUE(errors::Is(r.Err.Causes()[1], ErrMalformedJSON()));
  ASSERT_NE(r.Response, nullptr);
  EXPECT_EQ(r.Response->Body, "<html>no</html>");
  EXPECT_FALSE(r.Result.ServerAccountPolicies.has_value());

  Answer(503, "", "");
  r = state();
  EXPECT_EQ(r.Err.Message(), "non-successful status code: 503");
  ASSERT_NE(r.Response, nullptr);

  Answer(500, R"({"errors":[]})");
  r = state();
  ASSERT_NE(errors::Cast<APIError>(r.Err), nullptr);
  EXPECT_EQ(r.Err.Message(), "");

  Answer(204, "", "");
  auto refreshed =
      api.ServerAgentAPI.RefreshServerToken(bg).Body(RefreshServerTokenRequest{}).Execute();
  EXPECT_FALSE(refreshed.Err);
  ASSERT_NE(refreshed.Response, nullptr);
  EXPECT_EQ(refreshed.Result.GetBearerToken(), "");

  auto events = [&] {
    return api.ServerAgentAPI.LogServerEvents(bg).Body(ServerEventBatchRequest{}).Execute();
  };
  Answer(200, R"({"ignored":true})");
  EXPECT_FALSE(events().Err);
  Answer(200, "");
  EXPECT_TRUE(events().Err);

  Answer(200, R"({"server_account_policies":[{"username":"u","password":{"password_format":"x",)"
              R"("formatted_password":"flat"}}]})");
  r = state();
  EXPECT_NE(r.Err.Message().find(
                "data failed to match schemas in oneOf(ServerAccountPasswordFormattedPassword)"),
            std::string::npos)
      << r.Err.Message();

  // A success answer that fails to decode part-way comes back as far as it
  // was read, for the agent's operations that have a result.
  Answer(200, R"({"server_account_policies":[{"username":"u"}],"x":1,)"
              R"("server_account_policies":[{"username":"v","password_unmanaged":"no"}]})");
  r = state();
  EXPECT_TRUE(errors::Is(r.Err, ErrWrongType())) << r.Err.Message();
  ASSERT_EQ(r.Result.GetServerAccountPolicies().size(), 1u);
  EXPECT_EQ(r.Result.GetServerAccountPolicies()[0].GetUsername(), "v");
  Answer(200, R"({"bearer_token":"t","refresh_by":"soon"})");
  auto partial =
      api.ServerAgentAPI.RefreshServerToken(bg).Body(RefreshServerTokenRequest{}).Execute();
  EXPECT_TRUE(partial.Err);
  EXPECT_EQ(partial.Result.GetBearerToken(), "t");
  Answer(200, R"({"trusts":[{"id":"t"}],"options":[]})");
  auto synced = api.ServerAgentAPI.SyncServer(bg).Body(ServerSyncRequest{}).Execute();
  EXPECT_TRUE(errors::Is(synced.Err, ErrWrongType())) << synced.Err.Message();
  EXPECT_EQ(synced.Result.GetTrusts().at(0).GetId(), "t");
}

TEST_F(ServerAgentOpsTest, DebugDumpsHideTheIssuedTokenAndCryptEntries) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  Answer(200, R"({"bearer_token":"TOKEN-abc","refresh_by":"2026-01-02T03:04:05Z"})");
  testing::internal::CaptureStderr();
  auto tok = client_->ServerAgentAPI.RefreshServerToken(bg)
                 .Body(RefreshServerTokenRequest{}.SetHostname("host-1"))
                 .Execute();
  Answer(200, R"({"server_account_policies":[{"account_id":"a","username":"u","password_id":"p",)"
              R"("password_unmanaged":false,"password":{"password_format":"crypt",)"
              R"("formatted_password":{"crypt_entry":"$6$SALT$HASH"}}}]})");
  auto state =
      client_->ServerAgentAPI.ServerAccountState(bg).Body(ServerAccountStateRequest{}).Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(tok.Err) << tok.Err.Message();
  EXPECT_EQ(tok.Result.GetBearerToken(), "TOKEN-abc");
  ASSERT_FALSE(state.Err) << state.Err.Message();
  const auto& pw = state.Result.GetServerAccountPolicies().at(0).GetPassword();
  ASSERT_TRUE(pw.GetFormattedPassword().CryptFormattedPassword);
  EXPECT_EQ(pw.GetFormattedPassword().CryptFormattedPassword->GetCryptEntry(), "$6$SALT$HASH");
  EXPECT_NE(dump.find("host-1"), std::string::npos) << dump;
  for (const char* secret : {"TOKEN-abc", "SALT$HASH"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << "\n" << dump;
  }
}

}  // namespace
}  // namespace apiclient
