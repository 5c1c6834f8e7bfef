// The SaaS administration operations (application instances, account lists
// and details, credential versions and verifications) against a loopback
// HTTPS server standing in for the service: what each sends, the error
// tables, success answers that do not decode, and span names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/saas_app_accounts_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

class SaasAdminOpsTest : public testsupport::RecordingServerTest {};

using testsupport::As;
using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

TEST_F(SaasAdminOpsTest, EachOperationSendsItsMethodPathAndQuery) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SaasAppAccountsAPIService& svc = client_->SaasAppAccountsAPI;
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, body;
  };
  const std::vector<Case> cases = {
      {"instances, nothing set",
       [&] { return Of(svc.ListAppInstancesForTeam(bg, "acme").Execute()); }, "GET",
       "/v1/teams/acme/connections/saas_apps", "", ""},
      {"instances, every key, zero and false sent",
       [&] {
         return Of(svc.ListAppInstancesForTeam(bg, "t")
                       .Count(0)
                       .Prev(false)
                       .Offset("a b&c")
                       .Descending(false)
                       .Contains("")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/connections/saas_apps?contains=&count=0&descending=false&offset=a+b%26c&"
       "prev=false",
       "", ""},
      {"instance, empty id leaves an empty segment",
       [&] { return Of(svc.GetAppInstanceForTeam(bg, "t", "").Execute()); }, "GET",
       "/v1/teams/t/connections/saas_apps/", "", ""},
      {"instance, dot segments escaped",
       [&] { return Of(svc.GetAppInstanceForTeam(bg, "t", "..").Execute()); }, "GET",
       "/v1/teams/t/connections/saas_apps/%2E%2E", "", ""},
      {"instance, a lone dot escaped",
       [&] { return Of(svc.GetAppInstanceForTeam(bg, "t", ".").Execute()); }, "GET",
       "/v1/teams/t/connections/saas_apps/%2E", "", ""},
      {"patch, strategy unset",
       [&] {
         return Of(svc.PatchAppInstance(bg, "t", "i")
                       .AppPasswordRotationStrategyPatch(AppPasswordRotationStrategyPatch{})
                       .Execute());
       },
       "PATCH", "/v1/teams/t/connections/saas_apps/i", kJSON, "{}"},
      {"patch, strategy set",
       [&] {
         return Of(svc.PatchAppInstance(bg, "t", "i")
                       .AppPasswordRotationStrategyPatch(
                           AppPasswordRotationStrategyPatch{}.SetPasswordRotationStrategy(
                               AppPasswordRotationStrategy("USING_ADMIN")))
                       .Execute());
       },
       "PATCH", "/v1/teams/t/connections/saas_apps/i", kJSON,
       R"({"password_rotation_strategy":"USING_ADMIN"})"},
      {"patch, strategy outside the table sent unchanged",
       [&] {
         return Of(svc.PatchAppInstance(bg, "t", "i")
                       .AppPasswordRotationStrategyPatch(
                           AppPasswordRotationStrategyPatch{}.SetPasswordRotationStrategy(
                               AppPasswordRotationStrategy("NEVER")))
                       .Execute());
       },
       "PATCH", "/v1/teams/t/connections/saas_apps/i", kJSON,
       R"({"password_rotation_strategy":"NEVER"})"},
      {"patch without its body", [&] { return Of(svc.PatchAppInstance(bg, "t", "i").Execute()); },
       "PATCH", "/v1/teams/t/connections/saas_apps/i", kJSON, ""},
      {"all accounts, no setter",
       [&] { return Of(svc.ListAllSaasAppAccountsForSecurityAdmin(bg, "acme").Execute()); }, "GET",
       "/v1/teams/acme/all_saas_app_accounts", "", ""},
      {"all accounts, every key",
       [&] {
         return Of(svc.ListAllSaasAppAccountsForSecurityAdmin(bg, "t")
                       .Contains("x")
                       .Managed(true)
                       .Count(-1)
                       .Descending(true)
                       .Offset("o")
                       .Prev(true)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/all_saas_app_accounts?contains=x&count=-1&descending=true&managed=true&"
       "offset=o&prev=true",
       "", ""},
      {"resource group accounts",
       [&] {
         return Of(svc.ListAllSaasAppAccountsForDelegatedSecurityAdmin(bg, "t", "rg/1")
                       .Managed(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/resource_groups/rg%2F1/all_saas_app_accounts?managed=false", "", ""},
      {"project accounts",
       [&] {
         return Of(svc.ListResourceGroupProjectSaasAppAccounts(bg, "t", "rg", "p")
                       .Contains("")
                       .Managed(false)
                       .OrderBy("name")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/resource_groups/rg/projects/p/saas_app_accounts?contains=&managed=false&"
       "order_by=name",
       "", ""},
      {"account details",
       [&] { return Of(svc.GetSaasAppAccountDetails(bg, "t", "rg", "p q", "a").Execute()); }, "GET",
       "/v1/teams/t/resource_groups/rg/projects/p%20q/saas_app_accounts/a", "", ""},
      {"end-user account",
       [&] { return Of(svc.GetVemoLmxServiceAccountEndUser(bg, "t", "a/b").Execute()); }, "GET",
       "/v1/teams/t/vemo_lumidex_accounts/a%2Fb", "", ""},
      {"verifications",
       [&] {
         return Of(svc.ListSaaSApplicationServiceAccountCredentialVerifications(bg, "t", "i", "a")
                       .Offset("")
                       .Prev(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/saas_apps/i/accounts/a/credential_verifications?offset=&prev=false", "",
       ""},
      {"versions",
       [&] {
         return Of(svc.ListSaasAppAccountCredentialVersions(bg, "t", "i", "a")
                       .Count(50)
                       .Descending(true)
                       .Execute());
       },
       "GET", "/v1/teams/t/saas_apps/i/accounts/a/credentials/versions?count=50&descending=true",
       "", ""},
      {"trigger a verification",
       [&] {
         return Of(
             svc.TriggerSaaSApplicationServiceAccountCredentialVerification(bg, "t", "i", "a/b")
                 .Execute());
       },
       "POST", "/v1/teams/t/saas_apps/i/accounts/a%2Fb/verify_credentials", "", ""},
  };
  for (const Case& c : cases) {
    Answer(200, "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    ExpectLast(c.name, c.method, c.target, c.content_type, kJSON, c.body);
  }
}

TEST_F(SaasAdminOpsTest, ASetterOnACopyNeverShowsInTheBuilderItCameFrom) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto base = client_->SaasAppAccountsAPI.ListAppInstancesForTeam(bg, "t");
  auto counted = base.Count(5);
  auto again = counted.Count(7);
  Answer(200, "{}");
  ASSERT_FALSE(base.Execute().Err);
  ExpectLast("base", "GET", "/v1/teams/t/connections/saas_apps", "", kJSON, "");
  ASSERT_FALSE(counted.Execute().Err);
  ExpectLast("counted", "GET", "/v1/teams/t/connections/saas_apps?count=5", "", kJSON, "");
  ASSERT_FALSE(again.Execute().Err);
  ExpectLast("again", "GET", "/v1/teams/t/connections/saas_apps?count=7", "", kJSON, "");
}

TEST_F(SaasAdminOpsTest, ErrorTablesInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SaasAppAccountsAPIService& svc = client_->SaasAppAccountsAPI;
  auto instance = [&] { return Of(svc.GetAppInstanceForTeam(bg, "t", "i").Execute()); };
  auto instances = [&] { return Of(svc.ListAppInstancesForTeam(bg, "t").Execute()); };
  auto patch = [&] { return Of(svc.PatchAppInstance(bg, "t", "i").Execute()); };
  auto details = [&] { return Of(svc.GetSaasAppAccountDetails(bg, "t", "r", "p", "a").Execute()); };
  auto accounts = [&] { return Of(svc.ListAllSaasAppAccountsForSecurityAdmin(bg, "t").Execute()); };
  auto verifications = [&] {
    return Of(
        svc.ListSaaSApplicationServiceAccountCredentialVerifications(bg, "t", "i", "a").Execute());
  };
  auto versions = [&] {
    return Of(svc.ListSaasAppAccountCredentialVersions(bg, "t", "i", "a").Execute());
  };
  auto trigger = [&] {
    return Of(svc.TriggerSaaSApplicationServiceAccountCredentialVerification(bg, "t", "i", "a")
                  .Execute());
  };
  const std::string body = R"({"code":7,"message":"gone","nottype":"n","type":"t"})";
  const std::string nottype = R"({"code":7,"message":"gone","nottype":"n"})";
  const std::string type = R"({"code":7,"message":"gone","type":"t"})";
  const std::vector<testsupport::ErrorAnswer> cases = {
      {"instance 401", instance, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"instance 404", instance, 404, As<NotFoundResponse>(), nottype},
      {"instance 400", instance, 400, nullptr, "gone"},
      {"instances 401", instances, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"instances 404", instances, 404, nullptr, "gone"},
      {"patch 401", patch, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"patch 404", patch, 404, As<NotFoundResponse>(), nottype},
      {"patch 400", patch, 400, nullptr, "gone"},
      {"details 404", details, 404, nullptr, "gone"},
      {"accounts 401", accounts, 401, nullptr, "gone"},
      {"verifications 401", verifications, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"verifications 404", verifications, 404, As<NotFoundResponse>(), nottype},
      {"verifications 403", verifications, 403, nullptr, "gone"},
      {"versions 401", versions, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"versions 403", versions, 403, As<ForbiddenUAMResponse>(), nottype},
      {"versions 404", versions, 404, As<NotFoundResponse>(), nottype},
      {"trigger 400", trigger, 400, As<BadRequestResponse>(), nottype},
      {"trigger 401", trigger, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"trigger 404", trigger, 404, As<NotFoundResponse>(), nottype},
      {"trigger 409", trigger, 409, As<ConflictResponse>(), nottype},
      {"trigger 412", trigger, 412, As<PreconditionFailedResponse>(), nottype},
      {"trigger 500", trigger, 500, As<InternalServerErrorResponse>(), type},
      {"trigger 503", trigger, 503, nullptr, "gone"},
  };
  ExpectErrorAnswers(cases, body);

  // A listed status whose body is not JSON keeps both causes and the body.
  Answer(404, "not json", "text/plain");
  Sent s = versions();
  EXPECT_TRUE(s.err.Message().starts_with(
      "non-successful status code: 404: error unmarshalling response body into NotFoundResponse: "))
      << s.err.Message();
  ASSERT_EQ(s.err.Causes().size(), 2u);
  EXPECT_EQ(s.err.Causes()[0].Message(), "non-successful status code: 404");
  EXPECT_TRUE(errors::Is(s.err.Causes()[1], ErrMalformedJSON()));
  ASSERT_NE(s.response, nullptr);
  EXPECT_EQ(s.response->Body, "not json");
  // An empty body: the status error with the response.
  Answer(409, "", "");
  s = trigger();
  EXPECT_EQ(s.err.Message(), "non-successful status code: 409");
  ASSERT_NE(s.response, nullptr);
  EXPECT_EQ(s.response->StatusCode, 409);
}

TEST_F(SaasAdminOpsTest, TheTriggerHasNoResult) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto trigger = [&] {
    return client_->SaasAppAccountsAPI
        .TriggerSaaSApplicationServiceAccountCredentialVerification(bg, "t", "i", "a")
        .Execute();
  };
  Answer(204, "", "");
  auto r = trigger();
  EXPECT_FALSE(r.Err) << r.Err.Message();
  ASSERT_NE(r.Response, nullptr);
  EXPECT_EQ(r.Response->StatusCode, 204);
  Answer(200, R"({"started":true})");
  EXPECT_FALSE(trigger().Err);
  Answer(200, "");
  r = trigger();
  EXPECT_TRUE(r.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
      << r.Err.Message();
}

TEST_F(SaasAdminOpsTest, ASuccessAnswerThatFailsToDecodeKeepsWhatWasRead) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SaasAppAccountsAPIService& svc = client_->SaasAppAccountsAPI;
  Answer(200, R"({"account_name":"a","created_at":"x"})");
  auto d = svc.GetSaasAppAccountDetails(bg, "t", "r", "p", "a").Execute();
  EXPECT_TRUE(d.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
      << d.Err.Message();
  EXPECT_EQ(d.Result.GetAccountName(), "a");

  Answer(200, R"({"list":[{"version":1,"version_id":"v1"},{"version":"2"}]})");
  auto v = svc.ListSaasAppAccountCredentialVersions(bg, "t", "i", "a").Execute();
  EXPECT_TRUE(v.Err);
  ASSERT_EQ(v.Result.GetList().size(), 2u);
  EXPECT_EQ(v.Result.GetList()[0].GetVersionId(), "v1");

  // A status error never yields a record.
  Answer(404, R"({"message":"gone","account_name":"a"})");
  d = svc.GetSaasAppAccountDetails(bg, "t", "r", "p", "a").Execute();
  EXPECT_EQ(d.Err.Message(), "gone");
  EXPECT_FALSE(d.Result.HasAccountName());
}

TEST_F(SaasAdminOpsTest, SpansAreNamedAfterTheServiceAndOperation) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SaasAppAccountsAPIService& svc = client_->SaasAppAccountsAPI;
  Answer(200, "{}");
  auto patched = svc.PatchAppInstance(bg, "t", "i").Execute();
  auto triggered =
      svc.TriggerSaaSApplicationServiceAccountCredentialVerification(bg, "t", "i", "a").Execute();
  EXPECT_FALSE(patched.Err) << patched.Err.Message();
  EXPECT_FALSE(triggered.Err) << triggered.Err.Message();
  EXPECT_EQ(spans.Names(),
            (std::vector<std::string>{
                "saasappaccountsapi.patchAppInstance",
                "saasappaccountsapi.triggerSaaSApplicationServiceAccountCredentialVerification"}));
}

}  // namespace
}  // namespace apiclient
