// The security-policy operations and the administrators' server operations
// against a loopback HTTPS server standing in for the service: what each
// sends (method, escaped path, query, headers, body, span), the body check
// made before sending, and how error answers and empty successes come back.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/security_policy_api.h"
#include "apiclient/gen/servers_api.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

class SecurityPolicyOpsTest : public testsupport::RecordingServerTest {};

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

TEST_F(SecurityPolicyOpsTest, EachOperationSendsItsMethodPathQueryHeadersAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  const auto policy = SecurityPolicy{}.SetName("p").SetActive(true);
  const std::string policy_json = R"({"active":true,"name":"p","principals":{},"rules":null})";
  const std::string rg = "/v1/teams/t/resource_groups/g";
  const std::vector<testsupport::SentCase> cases = {
      {"create policy",
       [&] {
         return Of(
             api.SecurityPolicyAPI.CreateSecurityPolicy(bg, "t").SecurityPolicy(policy).Execute());
       },
       "POST", "/v1/teams/t/security_policy", kJSON, kJSON, policy_json,
       "securitypolicyapi.createSecurityPolicy"},
      {"get policy",
       [&] { return Of(api.SecurityPolicyAPI.GetSecurityPolicy(bg, "a/b c", "p/1").Execute()); },
       "GET", "/v1/teams/a%2Fb%20c/security_policy/p%2F1", "", kJSON, "",
       "securitypolicyapi.getSecurityPolicy"},
      {"update policy",
       [&] {
         return Of(api.SecurityPolicyAPI.UpdateSecurityPolicy(bg, "t", "p1")
                       .SecurityPolicy(policy)
                       .Execute());
       },
       "PUT", "/v1/teams/t/security_policy/p1", kJSON, "", policy_json,
       "securitypolicyapi.updateSecurityPolicy"},
      {"delete policy",
       [&] { return Of(api.SecurityPolicyAPI.DeleteSecurityPolicy(bg, "t", "{x}").Execute()); },
       "DELETE", "/v1/teams/t/security_policy/%7Bx%7D", "", "", "",
       "securitypolicyapi.deleteSecurityPolicy"},
      {"list policies, nothing set",
       [&] { return Of(api.SecurityPolicyAPI.ListSecurityPolicies(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/security_policy", "", kJSON, "", "securitypolicyapi.listSecurityPolicies"},
      {"list policies, zero and false are sent",
       [&] {
         return Of(api.SecurityPolicyAPI.ListSecurityPolicies(bg, "t")
                       .Count(0)
                       .ExcludeRules(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/security_policy?count=0&exclude_rules=false", "", kJSON, "",
       "securitypolicyapi.listSecurityPolicies"},
      {"list policies, every key, an unlisted sort column sent as it is",
       [&] {
         return Of(api.SecurityPolicyAPI.ListSecurityPolicies(bg, "t")
                       .OrderBy("created at")
                       .Prev(true)
                       .Offset("o")
                       .Descending(false)
                       .Count(-2)
                       .Contains("")
                       .ExcludeRules(true)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "security_policy?contains=&count=-2&descending=false&exclude_rules=true&offset=o&order_by="
       "created+at&prev=true",
       "", kJSON, "", "securitypolicyapi.listSecurityPolicies"},
      {"delete server",
       [&] {
         return Of(
             api.ServersAPI.DeleteResourceGroupProjectServer(bg, "t", "g", "p", "s/1").Execute());
       },
       "DELETE", rg + "/projects/p/servers/s%2F1", "", "", "",
       "serversapi.deleteResourceGroupProjectServer"},
      {"get server",
       [&] {
         return Of(api.ServersAPI.GetResourceGroupProjectServer(bg, "t", "g", "p", "s").Execute());
       },
       "GET", rg + "/projects/p/servers/s", "", kJSON, "",
       "serversapi.getResourceGroupProjectServer"},
      {"project servers, every key",
       [&] {
         return Of(api.ServersAPI.ListResourceGroupProjectServers(bg, "t", "g", "p")
                       .Id({"b", "a"})
                       .Hostname("h")
                       .HostnameContains("web 1")
                       .OsType("linux")
                       .Count(5)
                       .Descending(true)
                       .Offset("o")
                       .Prev(false)
                       .OrderBy("hostname")
                       .Execute());
       },
       "GET",
       rg + "/projects/p/servers?count=5&descending=true&hostname=h&hostname_contains=web+1&id=b&"
            "id=a&offset=o&order_by=hostname&os_type=linux&prev=false",
       "", kJSON, "", "serversapi.listResourceGroupProjectServers"},
      {"group servers, every key",
       [&] {
         return Of(api.ServersAPI.ListAllServersForResourceGroup(bg, "t", "g")
                       .Id({"a"})
                       .ProjectId("p")
                       .Hostname("")
                       .HostnameContains("x")
                       .OsType("windows")
                       .Count(1)
                       .Descending(false)
                       .Offset("")
                       .Prev(true)
                       .Execute());
       },
       "GET",
       rg + "/all_servers?count=1&descending=false&hostname=&hostname_contains=x&id=a&offset=&"
            "os_type=windows&prev=true&project_id=p",
       "", kJSON, "", "serversapi.listAllServersForResourceGroup"},
      {"admin servers, acme",
       [&] {
         return Of(
             api.ServersAPI.ListAllServersForAdmin(bg, "acme").Id({"a", "b"}).Count(0).Execute());
       },
       "GET", "/v1/teams/acme/all_servers?count=0&id=a&id=b", "", kJSON, "",
       "serversapi.listAllServersForAdmin"},
      {"admin servers, filters, an empty id list adds nothing",
       [&] {
         return Of(api.ServersAPI.ListAllServersForAdmin(bg, "t")
                       .Id({})
                       .ResourceGroupId("g/1")
                       .ProjectId("p")
                       .Execute());
       },
       "GET", "/v1/teams/t/all_servers?project_id=p&resource_group_id=g%2F1", "", kJSON, "",
       "serversapi.listAllServersForAdmin"},
      {"admin servers, empty team name",
       [&] { return Of(api.ServersAPI.ListAllServersForAdmin(bg, "").Execute()); }, "GET",
       "/v1/teams//all_servers", "", kJSON, "", "serversapi.listAllServersForAdmin"},
      {"delegated accounts, every key",
       [&] {
         return Of(
             api.ServersAPI.ListAllServerAccountResourcesForDelegatedSecurityAdmin(bg, "t", "g")
                 .OsType("linux")
                 .Count(3)
                 .Descending(true)
                 .Offset("o")
                 .Prev(false)
                 .OrderBy("name")
                 .Execute());
       },
       "GET",
       rg + "/all_server_accounts?count=3&descending=true&offset=o&order_by=name&os_type=linux&"
            "prev=false",
       "", kJSON, "", "serversapi.listAllServerAccountResourcesForDelegatedSecurityAdmin"},
      {"team accounts",
       [&] {
         return Of(api.ServersAPI.ListAllServerAccountResourcesForSecurityAdmin(bg, "t")
                       .Descending(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/all_server_accounts?descending=false", "", kJSON, "",
       "serversapi.listAllServerAccountResourcesForSecurityAdmin"},
  };
  const std::vector<std::string> want = ExpectEachSends(cases);
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(SecurityPolicyOpsTest, BuildersAreValuesAndBodiesAreCopies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto base = client_->ServersAPI.ListAllServersForAdmin(bg, "t");
  auto with_count = base.Count(1);
  auto with_prev = base.Prev(true);
  ASSERT_FALSE(base.Execute().Err);
  ASSERT_FALSE(with_count.Execute().Err);
  ASSERT_FALSE(with_prev.Execute().Err);
  EXPECT_EQ(targets_,
            (std::vector<std::string>{"/v1/teams/t/all_servers", "/v1/teams/t/all_servers?count=1",
                                      "/v1/teams/t/all_servers?prev=true"}));

  // The builder keeps its own copy: a later change to the record is not sent.
  auto policy = SecurityPolicy{}.SetName("before");
  auto create = client_->SecurityPolicyAPI.CreateSecurityPolicy(bg, "t").SecurityPolicy(policy);
  policy.SetName("after");
  ASSERT_FALSE(create.Execute().Err);
  ExpectLast("copy", "POST", "/v1/teams/t/security_policy", kJSON, kJSON,
             R"({"active":false,"name":"before","principals":{},"rules":null})");
}

TEST_F(SecurityPolicyOpsTest, CreateAndUpdateWithoutBodySendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto create = client_->SecurityPolicyAPI.CreateSecurityPolicy(bg, "t").Execute();
  auto update = client_->SecurityPolicyAPI.UpdateSecurityPolicy(bg, "t", "p").Execute();
  for (const Sent& s : {Of(create), Of(update)}) {
    EXPECT_EQ(s.err.Message(), "securityPolicy is required and must be specified");
    EXPECT_EQ(s.response, nullptr);
  }
  EXPECT_TRUE(targets_.empty());
}

TEST_F(SecurityPolicyOpsTest, ErrorAnswersComeBackWithTheirResponse) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  auto del = [&] { return Of(api.SecurityPolicyAPI.DeleteSecurityPolicy(bg, "t", "p").Execute()); };
  auto get_server = [&] {
    return Of(api.ServersAPI.GetResourceGroupProjectServer(bg, "t", "g", "p", "s").Execute());
  };
  auto list = [&] { return Of(api.SecurityPolicyAPI.ListSecurityPolicies(bg, "t").Execute()); };
  struct Case {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::string body;
    bool api_error;
    std::string text;  // the error's text, or its start when it ends in '*'
  };
  const std::vector<Case> cases = {
      {"delete 409 with a message", del, 409, R"({"message":"policy in use","code":9})", true,
       "policy in use"},
      {"delete 404, empty body", del, 404, "", false, "non-successful status code: 404"},
      {"server 403 with paths", get_server, 403,
       R"({"message":"denied","errors":[{"path":"team","message":"no"}]})", true, "denied"},
      {"list 400 without a message", list, 400, R"({"errors":[]})", true, ""},
      {"server 502, not JSON", get_server, 502, "<html>", false,
       "non-successful status code: 502: error unmarshalling response body into APIError: *"},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body, c.body.empty() ? "" : "text/plain");
    Sent s = c.run();
    ASSERT_TRUE(s.err) << c.name;
    SCOPED_TRACE(c.name);
    testutil::ExpectMessage(s.err.Message(), c.text);
    ASSERT_NE(s.response, nullptr) << c.name;
    EXPECT_EQ(s.response->StatusCode, c.status) << c.name;
    EXPECT_EQ(s.response->Body, c.body) << c.name;  // readable again
    EXPECT_EQ(errors::As<APIError>(s.err) != nullptr, c.api_error) << c.name;
    EXPECT_EQ(errors::As<ErrNonDefaultResponse>(s.err), nullptr) << c.name;
  }
  Answer(403, R"({"message":"denied","errors":[{"path":"team","message":"no"}]})");
  const Sent forbidden = get_server();
  const auto denied = errors::As<APIError>(forbidden.err);
  ASSERT_NE(denied, nullptr);
  ASSERT_EQ(denied->GetErrors().size(), 1u);
  EXPECT_EQ(denied->GetErrors()[0].GetPath(), "team");
}

TEST_F(SecurityPolicyOpsTest, EmptySuccessesAndDecodedAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;

  Answer(204, "", "");
  auto none = api.ServersAPI.GetResourceGroupProjectServer(bg, "t", "g", "p", "s").Execute();
  EXPECT_FALSE(none.Err) << none.Err.Message();
  ASSERT_NE(none.Response, nullptr);
  EXPECT_EQ(none.Result.GetId(), "");
  auto deleted = api.SecurityPolicyAPI.DeleteSecurityPolicy(bg, "t", "p").Execute();
  EXPECT_FALSE(deleted.Err) << deleted.Err.Message();

  Answer(200, "null");
  auto null_body = api.SecurityPolicyAPI.GetSecurityPolicy(bg, "t", "p").Execute();
  EXPECT_FALSE(null_body.Err) << null_body.Err.Message();
  EXPECT_FALSE(null_body.Result.HasId());

  // A body to a delete or update is read and dropped; an empty one fails.
  Answer(200, R"({"id":"p"})");
  EXPECT_FALSE(
      api.ServersAPI.DeleteResourceGroupProjectServer(bg, "t", "g", "p", "s").Execute().Err);
  EXPECT_FALSE(api.SecurityPolicyAPI.UpdateSecurityPolicy(bg, "t", "p")
                   .SecurityPolicy(SecurityPolicy{})
                   .Execute()
                   .Err);
  Answer(200, "");
  EXPECT_TRUE(api.SecurityPolicyAPI.DeleteSecurityPolicy(bg, "t", "p").Execute().Err);

  Answer(200, R"({"list":[{"id":"p1","name":"ops","active":true,"principals":{},"rules":[)"
              R"({"name":"r","resource_type":"server_based_resource","privileges":[)"
              R"({"privilege_type":"assume_role","privilege_value":{"_type":"assume_role",)"
              R"("assume_role":true}}]}]}]})");
  auto listed = api.SecurityPolicyAPI.ListSecurityPolicies(bg, "t").Execute();
  ASSERT_FALSE(listed.Err) << listed.Err.Message();
  ASSERT_EQ(listed.Result.GetList().size(), 1u);
  const auto& rule = listed.Result.GetList()[0].GetRules().at(0);
  EXPECT_TRUE(rule.GetPrivileges().at(0).GetPrivilegeValue().SecurityPolicyAssumeRolePrivilege);

  Answer(200, R"({"list":[{"resource":{"id":"s1","name":"web"},"account_name":"root",)"
              R"("account_id":"a1"}]})");
  auto accounts = api.ServersAPI.ListAllServerAccountResourcesForSecurityAdmin(bg, "t").Execute();
  ASSERT_FALSE(accounts.Err) << accounts.Err.Message();
  ASSERT_EQ(accounts.Result.GetList().size(), 1u);
  EXPECT_EQ(accounts.Result.GetList()[0].GetResource().GetName(), "web");

  // A well-formed answer that does not fit gives the record as far as read.
  Answer(200, R"({"name":"half","active":"yes"})");
  auto half = api.SecurityPolicyAPI.GetSecurityPolicy(bg, "t", "p").Execute();
  EXPECT_TRUE(half.Err);
  EXPECT_EQ(half.Result.GetName(), "half");
}

}  // namespace
}  // namespace apiclient
