// The team and user operations against a loopback HTTPS server standing in
// for the service: what each sends, the body checks made before sending, and
// which error statuses decode into which records.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/teams_api.h"
#include "apiclient/gen/users_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

class TeamUserOpsTest : public testsupport::RecordingServerTest {};

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

TEST_F(TeamUserOpsTest, EachOperationSendsItsMethodPathQueryAndHeaders) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  ConnectionInfoRequest conn;
  conn.SetConnectionType("ssh").SetTargets({HopTarget{}.SetHostname("web")});
  TeamSettings settings;
  settings.SetTeam("t").SetPostLoginUrl("https://x/?a=1&b=<2>");
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, accept, body;
  };
  const std::vector<Case> cases = {
      {"stats", [&] { return Of(api.TeamsAPI.FetchStatsForTeam(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/team_stats", "", kJSON, ""},
      {"connection info",
       [&] {
         return Of(
             api.TeamsAPI.GetConnectionInfo(bg, "a/b c").ConnectionInfoRequest(conn).Execute());
       },
       "POST", "/v1/teams/a%2Fb%20c/connection_info", kJSON, kJSON,
       R"({"connection_type":"ssh","targets":[{"hostname":"web"}]})"},
      {"settings", [&] { return Of(api.TeamsAPI.GetTeamSettings(bg, "").Execute()); }, "GET",
       "/v1/teams//settings", "", kJSON, ""},
      {"update settings",
       [&] {
         return Of(api.TeamsAPI.UpdateTeamSettings(bg, "t").TeamSettings(settings).Execute());
       },
       "PUT", "/v1/teams/t/settings", kJSON, "",
       R"({"post_login_url":"https://x/?a=1\u0026b=\u003c2\u003e","team":"t"})"},
      {"roles", [&] { return Of(api.TeamsAPI.ListRoles(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/roles", "", kJSON, ""},
      {"current user", [&] { return Of(api.UsersAPI.GetCurrentUserInfo(bg, "t").Execute()); },
       "GET", "/v1/teams/t/current_user", "", kJSON, ""},
      {"user, placeholder text in the value",
       [&] { return Of(api.UsersAPI.GetUser(bg, "{user_name}", "x/{team_name}").Execute()); },
       "GET", "/v1/teams/%7Buser_name%7D/users/x%2F%7Bteam_name%7D", "", kJSON, ""},
      {"user by id", [&] { return Of(api.UsersAPI.GetUserByID(bg, "t", "u 1").Execute()); }, "GET",
       "/v1/teams/t/users_by_id/u%201", "", kJSON, ""},
      {"navigation apps", [&] { return Of(api.UsersAPI.ListNavigationApps(bg, "t").Execute()); },
       "GET", "/v1/teams/t/navigation-apps", "", kJSON, ""},
      {"users, nothing set", [&] { return Of(api.UsersAPI.ListUsers(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/users", "", kJSON, ""},
      {"users, three ids, an empty text and a negative count",
       [&] {
         return Of(api.UsersAPI.ListUsers(bg, "t")
                       .Id({"c", "a", "b"})
                       .Contains("")
                       .Count(-1)
                       .IncludeServiceUsers("maybe")
                       .Execute());
       },
       "GET", "/v1/teams/t/users?contains=&count=-1&id=c&id=a&id=b&include_service_users=maybe", "",
       kJSON, ""},
      {"users, every key, an empty id list",
       [&] {
         return Of(api.UsersAPI.ListUsers(bg, "t")
                       .Contains("x")
                       .Count(5)
                       .Descending(true)
                       .Id({})
                       .IncludeServiceUsers("true")
                       .Offset("o")
                       .Prev(false)
                       .StartsWith("s")
                       .Status("ACTIVE")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/users?contains=x&count=5&descending=true&include_service_users=true&offset=o&"
       "prev=false&starts_with=s&status=ACTIVE",
       "", kJSON, ""},
      {"user groups, every key",
       [&] {
         return Of(api.UsersAPI.ListUserGroups(bg, "t", "a/b")
                       .Contains("c")
                       .Count(0)
                       .Descending(false)
                       .Id({"1"})
                       .Ignore("i")
                       .IncludeDeleted(true)
                       .Offset("o")
                       .OnlyIncludeDeleted(false)
                       .Prev(true)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/users/a%2Fb/groups?contains=c&count=0&descending=false&id=1&ignore=i&"
       "include_deleted=true&offset=o&only_include_deleted=false&prev=true",
       "", kJSON, ""},
  };
  for (const Case& c : cases) {
    Answer(200, "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    ExpectLast(c.name, c.method, c.target, c.content_type, c.accept, c.body);
  }
}

TEST_F(TeamUserOpsTest, RequiredBodiesAreCheckedBeforeSending) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto conn = client_->TeamsAPI.GetConnectionInfo(bg, "t").Execute();
  EXPECT_EQ(conn.Err.Message(), "connectionInfoRequest is required and must be specified");
  EXPECT_EQ(conn.Response, nullptr);
  auto upd = client_->TeamsAPI.UpdateTeamSettings(bg, "t").Execute();
  EXPECT_EQ(upd.Err.Message(), "teamSettings is required and must be specified");
  EXPECT_EQ(upd.Response, nullptr);
  EXPECT_TRUE(targets_.empty());

  // The body is the builder's own copy.
  TeamSettings s;
  s.SetTeam("before");
  auto b = client_->TeamsAPI.UpdateTeamSettings(bg, "t").TeamSettings(s);
  s.SetTeam("after");
  Answer(204, "");
  ASSERT_FALSE(b.Execute().Err);
  EXPECT_EQ(last_.body, R"({"team":"before"})");
}

TEST_F(TeamUserOpsTest, ListedStatusesDecodeIntoTheirRecordsAndOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  ConnectionInfoRequest req;
  auto conn = [&] {
    return Of(api.TeamsAPI.GetConnectionInfo(bg, "t").ConnectionInfoRequest(req).Execute());
  };
  auto settings = [&] { return Of(api.TeamsAPI.GetTeamSettings(bg, "t").Execute()); };
  auto apps = [&] { return Of(api.UsersAPI.ListNavigationApps(bg, "t").Execute()); };
  auto user = [&] { return Of(api.UsersAPI.GetUser(bg, "t", "u").Execute()); };
  auto by_id = [&] { return Of(api.UsersAPI.GetUserByID(bg, "t", "u").Execute()); };
  struct Case {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::string body;
    const char* record;  // the listed record's name, "APIError", or "" for a plain error
    std::string text;
  };
  const std::string body = R"({"message":"m","code":7})";
  auto nd = [](int st) {
    return "got http status code " + std::to_string(st) + ", providing non-default result";
  };
  const std::vector<Case> cases = {
      {"conn 400", conn, 400, body, "BadRequestResponse", nd(400)},
      {"conn 401", conn, 401, body, "UnauthorizedAccessResponse", nd(401)},
      {"conn 403", conn, 403, body, "ForbiddenUAMResponse", nd(403)},
      {"conn 404", conn, 404, body, "NotFoundResponse", nd(404)},
      {"conn 409", conn, 409, body, "ConflictResponse", nd(409)},
      {"conn 500", conn, 500, body, "APIError", "m"},
      {"conn 404, empty", conn, 404, "", "", "non-successful status code: 404"},
      {"conn 409, not JSON", conn, 409, "<x>", "",
       "non-successful status code: 409: error unmarshalling response body into "
       "ConflictResponse: "},
      {"settings 409", settings, 409, body, "APIError", "m"},
      {"settings 400, not JSON", settings, 400, "oops", "",
       "non-successful status code: 400: error unmarshalling response body into APIError: "},
      {"apps 404", apps, 404, body, "NotFoundResponse", nd(404)},
      {"apps 409", apps, 409, body, "APIError", "m"},
      {"user 404", user, 404, body, "APIError", "m"},
      {"user by id 404", by_id, 404, body, "APIError", "m"},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body, c.body.empty() ? "" : kJSON);
    Sent s = c.run();
    ASSERT_TRUE(s.err) << c.name;
    EXPECT_TRUE(s.err.Message().starts_with(c.text)) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    EXPECT_EQ(s.response->Body, c.body) << c.name;
    const auto e = errors::As<ErrNonDefaultResponse>(s.err);
    const std::string record = c.record;
    EXPECT_EQ(errors::As<APIError>(s.err) != nullptr, record == "APIError") << c.name;
    EXPECT_EQ(e != nullptr, !record.empty() && record != "APIError") << c.name;
    if (!e) continue;
    EXPECT_EQ(e->StatusCode, c.status);
    // The refusal is the record alone: the core's status error is dropped.
    EXPECT_TRUE(s.err.Causes().empty()) << c.name;
    auto code = [&]() -> int32_t {
      if (record == "BadRequestResponse")
        return std::any_cast<BadRequestResponse>(e->Result).GetCode();
      if (record == "UnauthorizedAccessResponse")
        return std::any_cast<UnauthorizedAccessResponse>(e->Result).GetCode();
      if (record == "ForbiddenUAMResponse")
        return std::any_cast<ForbiddenUAMResponse>(e->Result).GetCode();
      if (record == "NotFoundResponse") return std::any_cast<NotFoundResponse>(e->Result).GetCode();
      return std::any_cast<ConflictResponse>(e->Result).GetCode();
    };
    EXPECT_EQ(code(), 7) << c.name;
  }
}

TEST_F(TeamUserOpsTest, AnswersDecodeAndDebugDumpsHideCredentials) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  Answer(200,
         R"({"credentials":{"c":{"details":{"certificate":"C","fingerprint":"F",)"
         R"("private_key":"-----BEGIN OPENSSH PRIVATE KEY-----"},"type":"broker",)"
         R"("not_valid_before":"2026-01-01T00:00:00Z","not_valid_after":"2026-01-01T00:00:00Z"}},)"
         R"("hops":[{"type":"ssh","hop_details":null}],"metadata":{"trace_id":"tr"}})");
  ConnectionInfoRequest req;
  testing::internal::CaptureStderr();
  auto r = client_->TeamsAPI.GetConnectionInfo(bg, "t").ConnectionInfoRequest(req).Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_NE(dump.find("tr"), std::string::npos);
  EXPECT_EQ(dump.find("BEGIN OPENSSH"), std::string::npos) << dump;
  EXPECT_EQ(r.Result.GetMetadata().GetTraceId(), "tr");
  const auto& details = r.Result.GetCredentials().at("c").GetDetails();
  ASSERT_TRUE(details.BrokerCredentialDetails);
  EXPECT_EQ(details.BrokerCredentialDetails->GetFingerprint(), "F");
  EXPECT_FALSE(r.Result.GetHops()[0].GetHopDetails().GetActualInstance().index());

  Answer(200, R"({"num_clients":2147483647,"num_saas_apps":9007199254740993})");
  auto stats = client_->TeamsAPI.FetchStatsForTeam(bg, "t").Execute();
  ASSERT_FALSE(stats.Err) << stats.Err.Message();
  EXPECT_EQ(stats.Result.GetNumSaasApps(), 9007199254740993);
  // A success answer that fails to decode: no answer, and the record as far
  // as it was read.
  Answer(200, R"({"num_saas_apps":5,"num_clients":2147483648})");
  auto partial = client_->TeamsAPI.FetchStatsForTeam(bg, "t").Execute();
  EXPECT_TRUE(errors::Is(partial.Err, ErrWrongType()));
  EXPECT_EQ(partial.Response, nullptr);
  EXPECT_EQ(partial.Result.GetNumSaasApps(), 5);

  Answer(200, R"({"apps":[{"appName":"Vault","linkUrl":null}],"selectedAppName":"Vault"})");
  auto apps = client_->UsersAPI.ListNavigationApps(bg, "t").Execute();
  ASSERT_FALSE(apps.Err) << apps.Err.Message();
  EXPECT_EQ(apps.Result.GetApps()[0].GetAppName(), "Vault");
  EXPECT_TRUE(apps.Result.GetApps()[0].HasLinkUrl());

  Answer(200, R"({"list":[{"name":"zdq_admin"},{"name":"new_role"}]})");
  auto roles = client_->TeamsAPI.ListRoles(bg, "t").Execute();
  ASSERT_FALSE(roles.Err);
  EXPECT_TRUE(roles.Result.GetList()[0].GetName().IsValid());
  EXPECT_FALSE(roles.Result.GetList()[1].GetName().IsValid());
}

}  // namespace
}  // namespace apiclient
