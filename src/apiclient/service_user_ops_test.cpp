// Service users, staged service accounts and sudo command bundles against a
// loopback HTTPS server standing in for the service: what each operation
// sends, the body checks made before sending, error answers, and that
// debug dumps hide key secrets and tokens.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/service_users_api.h"
#include "apiclient/gen/staged_service_accounts_api.h"
#include "apiclient/gen/sudo_commands_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

class ServiceUserOpsTest : public testsupport::RecordingServerTest {};

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

TEST_F(ServiceUserOpsTest, EachOperationSendsItsMethodPathQueryAndHeaders) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  const auto bundle = SudoCommandBundle{}.SetName("ops").SetNoExecNil();
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, accept, body;
  };
  const std::vector<Case> cases = {
      {"create bundle",
       [&] {
         return Of(api.SudoCommandsAPI.CreateSudoCommandBundle(bg, "t")
                       .SudoCommandBundle(bundle)
                       .Execute());
       },
       "POST", "/v1/teams/t/sudo_command_bundles", kJSON, kJSON,
       R"({"name":"ops","no_exec":null})"},
      {"get bundle",
       [&] { return Of(api.SudoCommandsAPI.GetSudoCommandBundle(bg, "t", "b/1").Execute()); },
       "GET", "/v1/teams/t/sudo_command_bundles/b%2F1", "", kJSON, ""},
      {"update bundle",
       [&] {
         return Of(api.SudoCommandsAPI.UpdateSudoCommandBundle(bg, "a b", "b")
                       .SudoCommandBundle(bundle)
                       .Execute());
       },
       "PUT", "/v1/teams/a%20b/sudo_command_bundles/b", kJSON, "",
       R"({"name":"ops","no_exec":null})"},
      {"delete bundle",
       [&] { return Of(api.SudoCommandsAPI.DeleteSudoCommandBundle(bg, "t", "b").Execute()); },
       "DELETE", "/v1/teams/t/sudo_command_bundles/b", "", "", ""},
      {"list bundles, nothing set",
       [&] { return Of(api.SudoCommandsAPI.ListSudoCommandBundles(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/sudo_command_bundles", "", kJSON, ""},
      {"list bundles, every key",
       [&] {
         return Of(api.SudoCommandsAPI.ListSudoCommandBundles(bg, "t")
                       .OrderBy("name desc")
                       .Count(0)
                       .Descending(false)
                       .Offset("o")
                       .Prev(false)
                       .Contains("")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "sudo_command_bundles?contains=&count=0&descending=false&offset=o&order_by=name+desc&prev="
       "false",
       "", kJSON, ""},
      {"staged accounts, empty id list",
       [&] {
         return Of(api.StagedServiceAccountsAPI.ListStagedServiceAccounts(bg, "t")
                       .AppInstanceId({})
                       .Execute());
       },
       "GET", "/v1/teams/t/resource_assignment/lumidex/accounts", "", kJSON, ""},
      {"staged accounts, every key, the second id list replacing the first",
       [&] {
         return Of(api.StagedServiceAccountsAPI.ListStagedServiceAccounts(bg, "t")
                       .AppInstanceId({"x"})
                       .AppInstanceId({"b", "a"})
                       .Managed(true)
                       .Contains("c")
                       .Count(-3)
                       .Descending(true)
                       .Offset("o")
                       .Prev(false)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/resource_assignment/lumidex/"
       "accounts?app_instance_id=b&app_instance_id=a&contains=c&"
       "count=-3&descending=true&managed=true&offset=o&prev=false",
       "", kJSON, ""},
      {"assign staged account",
       [&] {
         return Of(api.StagedServiceAccountsAPI.AssignStagedServiceAccount(bg, "t", "s/1", "p 2")
                       .SkipRotation(true)
                       .Execute());
       },
       "PUT",
       "/v1/teams/t/resource_assignment/lumidex/accounts/s%2F1/assign/p%202?skipRotation=true", "",
       "", ""},
      {"create service user",
       [&] {
         return Of(api.ServiceUsersAPI.CreateServiceUser(bg, "t")
                       .CreateServiceUserBody(CreateServiceUserBody{}.SetName("svc"))
                       .Execute());
       },
       "POST", "/v1/teams/t/service_users", kJSON, kJSON, R"({"name":"svc"})"},
      {"get service user",
       [&] { return Of(api.ServiceUsersAPI.GetServiceUser(bg, "t", "svc/1").Execute()); }, "GET",
       "/v1/teams/t/service_users/svc%2F1", "", kJSON, ""},
      {"update service user",
       [&] {
         return Of(api.ServiceUsersAPI.ServiceUserUpdate(bg, "t", "svc")
                       .UpdateServiceUserBody(UpdateServiceUserBody{}.SetName("n").SetStatus(""))
                       .Execute());
       },
       "PUT", "/v1/teams/t/service_users/svc", kJSON, kJSON, R"({"name":"n","status":""})"},
      {"service users, acme",
       [&] {
         return Of(api.ServiceUsersAPI.ListServiceUsers(bg, "acme")
                       .Id({"a", "b"})
                       .Count(0)
                       .Prev(false)
                       .Execute());
       },
       "GET", "/v1/teams/acme/service_users?count=0&id=a&id=b&prev=false", "", kJSON, ""},
      {"service users, every key",
       [&] {
         return Of(api.ServiceUsersAPI.ListServiceUsers(bg, "t")
                       .Status("")
                       .StartsWith("s")
                       .Offset("o")
                       .IncludeServiceUsers("only")
                       .Descending(true)
                       .Contains("c")
                       .Count(7)
                       .Prev(true)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "service_users?contains=c&count=7&descending=true&include_service_users=only&offset=o&"
       "prev=true&starts_with=s&status=",
       "", kJSON, ""},
      {"keys",
       [&] { return Of(api.ServiceUsersAPI.ListServiceUserKeys(bg, "t", "svc").Execute()); }, "GET",
       "/v1/teams/t/service_users/svc/keys", "", kJSON, ""},
      {"rotate key",
       [&] { return Of(api.ServiceUsersAPI.RotateServiceUserKey(bg, "t", "svc").Execute()); },
       "POST", "/v1/teams/t/service_users/svc/keys", "", kJSON, ""},
      {"delete key",
       [&] {
         return Of(api.ServiceUsersAPI.DeleteServiceUserKey(bg, "t", "svc/1", "k 2").Execute());
       },
       "DELETE", "/v1/teams/t/service_users/svc%2F1/keys/k%202", "", "", ""},
      {"issue token",
       [&] {
         return Of(api.ServiceUsersAPI.IssueServiceToken(bg, "t")
                       .IssueServiceTokenRequestBody(
                           IssueServiceTokenRequestBody{}.SetKeyId("k").SetKeySecret("s"))
                       .Execute());
       },
       "POST", "/v1/teams/t/service_token", kJSON, kJSON, R"({"key_id":"k","key_secret":"s"})"},
  };
  for (const Case& c : cases) {
    Answer(200, "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    ExpectLast(c.name, c.method, c.target, c.content_type, c.accept, c.body);
  }
}

TEST_F(ServiceUserOpsTest, RequiredBodiesAreCheckedBeforeSending) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  const std::vector<std::pair<std::function<Sent()>, std::string>> cases = {
      {[&] { return Of(api.SudoCommandsAPI.CreateSudoCommandBundle(bg, "t").Execute()); },
       "sudoCommandBundle"},
      {[&] { return Of(api.SudoCommandsAPI.UpdateSudoCommandBundle(bg, "t", "b").Execute()); },
       "sudoCommandBundle"},
      {[&] { return Of(api.ServiceUsersAPI.CreateServiceUser(bg, "t").Execute()); },
       "createServiceUserBody"},
      {[&] { return Of(api.ServiceUsersAPI.ServiceUserUpdate(bg, "t", "u").Execute()); },
       "updateServiceUserBody"},
      {[&] { return Of(api.ServiceUsersAPI.IssueServiceToken(bg, "t").Execute()); },
       "issueServiceTokenRequestBody"},
  };
  for (const auto& [run, field] : cases) {
    Sent s = run();
    EXPECT_EQ(s.err.Message(), field + " is required and must be specified");
    EXPECT_EQ(s.response, nullptr) << field;
  }
  EXPECT_TRUE(targets_.empty());
}

TEST_F(ServiceUserOpsTest, ErrorAnswersAndEmptySuccesses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  auto del = [&] {
    return Of(api.SudoCommandsAPI.DeleteSudoCommandBundle(bg, "t", "b").Execute());
  };
  auto get = [&] { return Of(api.SudoCommandsAPI.GetSudoCommandBundle(bg, "t", "b").Execute()); };
  auto keys = [&] { return Of(api.ServiceUsersAPI.ListServiceUserKeys(bg, "t", "u").Execute()); };
  auto assign = [&] {
    return Of(api.StagedServiceAccountsAPI.AssignStagedServiceAccount(bg, "t", "s", "p").Execute());
  };
  struct Case {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::string body;
    bool api_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"delete 404, empty", del, 404, "", false, "non-successful status code: 404"},
      {"get 404", get, 404, R"({"message":"no such bundle"})", true, "no such bundle"},
      {"keys 409, not JSON", keys, 409, "<x>", false,
       "non-successful status code: 409: error unmarshalling response body into APIError: "},
      {"assign 403", assign, 403, R"({"message":"denied","code":3})", true, "denied"},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body, c.body.empty() ? "" : kJSON);
    Sent s = c.run();
    ASSERT_TRUE(s.err) << c.name;
    EXPECT_TRUE(s.err.Message().starts_with(c.text)) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    EXPECT_EQ(s.response->Body, c.body) << c.name;
    EXPECT_EQ(errors::As<APIError>(s.err) != nullptr, c.api_error) << c.name;
    EXPECT_EQ(errors::As<ErrNonDefaultResponse>(s.err), nullptr) << c.name;
  }

  Answer(204, "", "");
  auto none = api.SudoCommandsAPI.GetSudoCommandBundle(bg, "t", "b").Execute();
  EXPECT_FALSE(none.Err) << none.Err.Message();
  EXPECT_FALSE(none.Result.HasId());
  Answer(200, "null");
  auto null_body = api.SudoCommandsAPI.GetSudoCommandBundle(bg, "t", "b").Execute();
  EXPECT_FALSE(null_body.Err);
  EXPECT_FALSE(null_body.Result.HasId());
  Answer(200, "");
  auto empty = api.ServiceUsersAPI.DeleteServiceUserKey(bg, "t", "u", "k").Execute();
  EXPECT_TRUE(empty.Err);
  EXPECT_EQ(empty.Response, nullptr);  // none beside a body that does not decode

  Answer(200, R"({"list":[{"id":"k","last_used":"soon"}]})");
  EXPECT_TRUE(api.ServiceUsersAPI.ListServiceUserKeys(bg, "t", "u").Execute().Err);

  // A well-formed success answer with a value that does not fit comes back
  // as far as it was read, beside the decoder's error.
  struct Partial {
    std::string name, body, id;
    // The call's error, the response, and the first id it read.
    std::function<std::tuple<errors::Error, bool, std::string>()> run;
  };
  auto first = [](const auto& r, const auto& list) {
    return std::tuple{r.Err, r.Response != nullptr, list.empty() ? "" : list[0].GetId()};
  };
  auto own = [](const auto& r) {
    return std::tuple{r.Err, r.Response != nullptr, r.Result.GetId()};
  };
  const SudoCommandBundle bundle = SudoCommandBundle{}.SetName("ops");
  const std::vector<Partial> partials = {
      {"list staged accounts", R"({"list":[{"id":"s1"},{"id":7}]})", "s1",
       [&] {
         auto r = api.StagedServiceAccountsAPI.ListStagedServiceAccounts(bg, "t").Execute();
         return first(r, r.Result.GetList());
       }},
      {"list bundles", R"({"list":[{"id":"b1","name":"ops"},{"id":7}]})", "b1",
       [&] {
         auto r = api.SudoCommandsAPI.ListSudoCommandBundles(bg, "t").Execute();
         return first(r, r.Result.GetList());
       }},
      {"get bundle", R"({"id":"b1","name":7})", "b1",
       [&] { return own(api.SudoCommandsAPI.GetSudoCommandBundle(bg, "t", "b").Execute()); }},
      {"create bundle", R"({"id":"b1","name":7})", "b1",
       [&] {
         return own(api.SudoCommandsAPI.CreateSudoCommandBundle(bg, "t")
                        .SudoCommandBundle(bundle)
                        .Execute());
       }},
      {"list service users", R"({"list":[{"id":"u1"},{"id":7}]})", "u1",
       [&] {
         auto r = api.ServiceUsersAPI.ListServiceUsers(bg, "t").Execute();
         return first(r, r.Result.GetList());
       }},
      {"get service user", R"({"id":"u1","name":7})", "u1",
       [&] { return own(api.ServiceUsersAPI.GetServiceUser(bg, "t", "u").Execute()); }},
      {"list keys", R"({"list":[{"id":"k1"},{"id":7}]})", "k1",
       [&] {
         auto r = api.ServiceUsersAPI.ListServiceUserKeys(bg, "t", "u").Execute();
         return first(r, r.Result.GetList());
       }},
      {"rotate key", R"({"id":"k1","secret":7})", "k1",
       [&] { return own(api.ServiceUsersAPI.RotateServiceUserKey(bg, "t", "u").Execute()); }},
  };
  for (const Partial& c : partials) {
    Answer(200, c.body);
    const auto [err, response, id] = c.run();
    EXPECT_TRUE(errors::Is(err, ErrWrongType())) << c.name << ": " << err.Message();
    EXPECT_FALSE(response) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST_F(ServiceUserOpsTest, TokensAreHandedBackUncheckedAndSecretsStayOutOfDebugDumps) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  Answer(200,
         R"({"bearer_token":"TOKEN-abc","expires_at":"2000-01-01T00:00:00Z","team_name":"other"})");
  testing::internal::CaptureStderr();
  auto tok = client_->ServiceUsersAPI.IssueServiceToken(bg, "acme")
                 .IssueServiceTokenRequestBody(
                     IssueServiceTokenRequestBody{}.SetKeyId("kid").SetKeySecret("KEYSECRET"))
                 .Execute();
  Answer(200, R"({"id":"k","secret":"ROTATED-xyz","issued_at":"2026-01-01T00:00:00Z"})");
  auto key = client_->ServiceUsersAPI.RotateServiceUserKey(bg, "acme", "svc").Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(tok.Err) << tok.Err.Message();
  EXPECT_EQ(tok.Result.GetTeamName(), "other");
  EXPECT_EQ(tok.Result.GetBearerToken(), "TOKEN-abc");
  ASSERT_FALSE(key.Err) << key.Err.Message();
  EXPECT_EQ(key.Result.GetSecret(), "ROTATED-xyz");
  EXPECT_NE(dump.find("kid"), std::string::npos) << dump;
  for (const char* secret : {"KEYSECRET", "TOKEN-abc", "ROTATED-xyz"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << "\n" << dump;
  }
  // A second issue goes to the server again: the answer is not cached.
  Answer(200, R"({"bearer_token":"t2"})");
  auto again = client_->ServiceUsersAPI.IssueServiceToken(bg, "acme")
                   .IssueServiceTokenRequestBody(IssueServiceTokenRequestBody{})
                   .Execute();
  EXPECT_EQ(again.Result.GetBearerToken(), "t2");
  EXPECT_EQ(targets_.size(), 3u);
}

}  // namespace
}  // namespace apiclient
