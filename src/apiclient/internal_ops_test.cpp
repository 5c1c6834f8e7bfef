// The internal service against a loopback HTTPS server standing in for it:
// team provisioning, application service accounts on the current and the
// older paths and managed user accounts. What each operation sends, the
// required bodies, which refusals decode into their own records, results
// without a record and secrets kept out of debug dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/internal_accounts.h"
#include "apiclient/gen/vemo_internal_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

class InternalOpsTest : public testsupport::RecordingServerTest {};

TEST_F(InternalOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  const std::string fresh_app = R"({"containerVrn":"","name":"","password":"","username":""})";
  const std::vector<testsupport::SentCase> cases = {
      {"create team",
       [&] { return Of(in.CreateZDQTeam(bg).Body(Team{}.SetTeamName("acme")).Execute()); }, "POST",
       "/v1/internal/zdq_teams", kJSON, kJSON, R"({"teamName":"acme"})",
       "vemointernalapi.createZDQTeam"},
      {"SCIM user, no body",
       [&] { return Of(in.CreateSCIMProvisionerServiceUser(bg, "a/b c").Execute()); }, "POST",
       "/v1/internal/teams/a%2Fb%20c/scim-service-user", "", kJSON, "",
       "vemointernalapi.createSCIMProvisionerServiceUser"},
      {"SCIM user, empty team",
       [&] { return Of(in.CreateSCIMProvisionerServiceUser(bg, "").Execute()); }, "POST",
       "/v1/internal/teams//scim-service-user", "", kJSON, "",
       "vemointernalapi.createSCIMProvisionerServiceUser"},
      {"deprovision", [&] { return Of(in.DeprovisionHxvTeam(bg, "org;1").Execute()); }, "DELETE",
       "/v1/internal/hxv/orgs/org%3B1/deprovision", "", kJSON, "",
       "vemointernalapi.deprovisionHxvTeam"},
      {"bootstrap code",
       [&] {
         return Of(in.GenerateBootstrapOAuthCode(bg, "t")
                       .Body(InternalOAuthCodeGrantRequest{}.SetState("s"))
                       .Execute());
       },
       "POST", "/v1/internal/teams/t/oauth/auth", kJSON, kJSON,
       R"({"client_id":"","redirect_uri":"","response_type":"","scope":null,"service_user_name":"","state":"s"})",
       "vemointernalapi.generateBootstrapOAuthCode"},
      {"provision", [&] { return Of(in.ProvisionHxvTeam(bg, "o").Body({}).Execute()); }, "POST",
       "/v1/internal/hxv/orgs/o/provision", kJSON, kJSON,
       R"({"auth_details":{"client_id":"","client_secret":"","discovery_url":""},"auth_type":"","service_user_name":"","vemo_super_admin_external_ids":null})",
       "vemointernalapi.provisionHxvTeam"},
      {"validate name, no Accept",
       [&] { return Of(in.ValidateZDQTeamname(bg).Body({}).Execute()); }, "POST",
       "/v1/internal/teamname-validate", kJSON, "", R"({"teamName":""})",
       "vemointernalapi.validateZDQTeamname"},
      {"create app account", [&] { return Of(in.CreateAppServiceAccount(bg).Body({}).Execute()); },
       "POST", "/v1/internal/app-service-accounts", kJSON, kJSON, fresh_app,
       "vemointernalapi.createAppServiceAccount"},
      {"delete app account", [&] { return Of(in.DeleteAppServiceAccount(bg, "a/1").Execute()); },
       "DELETE", "/v1/internal/app-service-accounts/a%2F1", "", kJSON, "",
       "vemointernalapi.deleteAppServiceAccount"},
      {"get app account, empty id", [&] { return Of(in.GetAppServiceAccount(bg, "").Execute()); },
       "GET", "/v1/internal/app-service-accounts/", "", kJSON, "",
       "vemointernalapi.getAppServiceAccount"},
      {"update app account, nothing set",
       [&] { return Of(in.UpdateAppServiceAccount(bg, "a").Body({}).Execute()); }, "PATCH",
       "/v1/internal/app-service-accounts/a", kJSON, kJSON, "{}",
       "vemointernalapi.updateAppServiceAccount"},
      {"update app account, no body",
       [&] { return Of(in.UpdateAppServiceAccount(bg, "a").Execute()); }, "PATCH",
       "/v1/internal/app-service-accounts/a", kJSON, kJSON, "",
       "vemointernalapi.updateAppServiceAccount"},
      {"older create",
       [&] { return Of(in.CreateAppServiceAccountDeprecate(bg).Body({}).Execute()); }, "POST",
       "/v1/app_service_accounts", kJSON, kJSON, fresh_app,
       "vemointernalapi.createAppServiceAccountDeprecate"},
      {"older delete, no Accept",
       [&] { return Of(in.DeleteAppServiceAccountDeprecate(bg, "a b").Execute()); }, "DELETE",
       "/v1/app_service_accounts/a%20b", "", "", "",
       "vemointernalapi.deleteAppServiceAccountDeprecate"},
      {"older get", [&] { return Of(in.GetAppServiceAccountDeprecate(bg, "a").Execute()); }, "GET",
       "/v1/app_service_accounts/a", "", kJSON, "",
       "vemointernalapi.getAppServiceAccountDeprecate"},
      {"older update, no body",
       [&] { return Of(in.UpdateAppServiceAccountDeprecate(bg, "a").Execute()); }, "PATCH",
       "/v1/app_service_accounts/a", kJSON, kJSON, "",
       "vemointernalapi.updateAppServiceAccountDeprecate"},
      {"create managed",
       [&] {
         return Of(in.CreateVemoManagedUserAccount(bg)
                       .Body(VemoManagedUserAccountRequest{}.SetVemoUserId("u").SetOwnerUserIds({}))
                       .Execute());
       },
       "POST", "/v1/internal/vemo-service-accounts", kJSON, kJSON,
       R"({"name":"","ownerUserIds":[],"vemoUserId":"u"})",
       "vemointernalapi.createVemoManagedUserAccount"},
      {"delete managed", [&] { return Of(in.DeleteVemoManagedUserAccount(bg, "m").Execute()); },
       "DELETE", "/v1/internal/vemo-service-accounts/m", "", kJSON, "",
       "vemointernalapi.deleteVemoManagedUserAccount"},
      {"get managed", [&] { return Of(in.GetVemoManagedUserAccount(bg, "m/2").Execute()); }, "GET",
       "/v1/internal/vemo-service-accounts/m%2F2", "", kJSON, "",
       "vemointernalapi.getVemoManagedUserAccount"},
      {"patch managed, no body",
       [&] { return Of(in.PatchVemoManagedUserAccount(bg, "").Execute()); }, "PATCH",
       "/v1/internal/vemo-service-accounts/", kJSON, kJSON, "",
       "vemointernalapi.patchVemoManagedUserAccount"},
  };
  // The listings read a bare array.
  const std::vector<testsupport::SentCase> lists = {
      {"list app accounts, nothing set",
       [&] { return Of(in.ListAppServiceAccounts(bg).Execute()); }, "GET",
       "/v1/internal/app-service-accounts", "", kJSON, "",
       "vemointernalapi.listAppServiceAccounts"},
      {"list app accounts, zero and empty",
       [&] { return Of(in.ListAppServiceAccounts(bg).Limit(0).After("").Match("").Execute()); },
       "GET", "/v1/internal/app-service-accounts?after=&limit=0&match=", "", kJSON, "",
       "vemointernalapi.listAppServiceAccounts"},
      {"older list",
       [&] {
         return Of(
             in.ListAppServiceAccountsDeprecate(bg).Limit(-5).Match("a b").Match("c").Execute());
       },
       "GET", "/v1/app_service_accounts?limit=-5&match=c", "", kJSON, "",
       "vemointernalapi.listAppServiceAccountsDeprecate"},
      {"list managed", [&] { return Of(in.ListVemoManagedUserAccounts(bg).After("x").Execute()); },
       "GET", "/v1/internal/vemo-service-accounts?after=x", "", kJSON, "",
       "vemointernalapi.listVemoManagedUserAccounts"},
  };
  std::vector<std::string> want = ExpectEachSends(cases);
  for (std::string& span : ExpectEachSends(lists, "[]")) want.push_back(std::move(span));
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(InternalOpsTest, RequiredBodiesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  const Sent cases[] = {
      Of(in.CreateZDQTeam(bg).Execute()),
      Of(in.GenerateBootstrapOAuthCode(bg, "t").Execute()),
      Of(in.ProvisionHxvTeam(bg, "o").Execute()),
      Of(in.ValidateZDQTeamname(bg).Execute()),
      Of(in.CreateAppServiceAccount(bg).Execute()),
      Of(in.CreateAppServiceAccountDeprecate(bg).Execute()),
      Of(in.CreateVemoManagedUserAccount(bg).Execute()),
  };
  for (const Sent& s : cases) {
    EXPECT_EQ(s.err.Message(), "body is required and must be specified");
    EXPECT_EQ(s.response, nullptr);
  }
  EXPECT_TRUE(targets_.empty());
  // A setter gives a changed copy: the builder it was called on still has
  // no body.
  auto bare = in.CreateZDQTeam(bg);
  auto with = bare.Body(Team{});
  EXPECT_EQ(bare.Execute().Err.Message(), "body is required and must be specified");
  EXPECT_FALSE(with.Execute().Err);
  EXPECT_FALSE(with.Execute().Err);
  EXPECT_EQ(targets_.size(), 2u);
}

TEST_F(InternalOpsTest, ListedRefusalsDecodeIntoTheirRecordsOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  const std::vector<testsupport::ListedOp> ops = {
      {"CreateZDQTeam", [&] { return Of(in.CreateZDQTeam(bg).Body({}).Execute()); }, {}},
      {"CreateSCIMProvisionerServiceUser",
       [&] { return Of(in.CreateSCIMProvisionerServiceUser(bg, "t").Execute()); },
       {401, 404}},
      {"DeprovisionHxvTeam",
       [&] { return Of(in.DeprovisionHxvTeam(bg, "o").Execute()); },
       {401, 404}},
      {"GenerateBootstrapOAuthCode",
       [&] { return Of(in.GenerateBootstrapOAuthCode(bg, "t").Body({}).Execute()); },
       {400, 401, 404}},
      {"ProvisionHxvTeam",
       [&] { return Of(in.ProvisionHxvTeam(bg, "o").Body({}).Execute()); },
       {400, 401}},
      {"ValidateZDQTeamname",
       [&] { return Of(in.ValidateZDQTeamname(bg).Body({}).Execute()); },
       {}},
      {"CreateAppServiceAccount",
       [&] { return Of(in.CreateAppServiceAccount(bg).Body({}).Execute()); },
       {400, 401}},
      {"DeleteAppServiceAccount",
       [&] { return Of(in.DeleteAppServiceAccount(bg, "a").Execute()); },
       {400, 401, 404}},
      {"GetAppServiceAccount",
       [&] { return Of(in.GetAppServiceAccount(bg, "a").Execute()); },
       {400, 401, 404}},
      {"ListAppServiceAccounts",
       [&] { return Of(in.ListAppServiceAccounts(bg).Execute()); },
       {400, 401}},
      {"UpdateAppServiceAccount",
       [&] { return Of(in.UpdateAppServiceAccount(bg, "a").Execute()); },
       {400, 401, 404}},
      {"CreateAppServiceAccountDeprecate",
       [&] { return Of(in.CreateAppServiceAccountDeprecate(bg).Body({}).Execute()); },
       {}},
      {"DeleteAppServiceAccountDeprecate",
       [&] { return Of(in.DeleteAppServiceAccountDeprecate(bg, "a").Execute()); },
       {}},
      {"GetAppServiceAccountDeprecate",
       [&] { return Of(in.GetAppServiceAccountDeprecate(bg, "a").Execute()); },
       {}},
      {"ListAppServiceAccountsDeprecate",
       [&] { return Of(in.ListAppServiceAccountsDeprecate(bg).Execute()); },
       {}},
      {"UpdateAppServiceAccountDeprecate",
       [&] { return Of(in.UpdateAppServiceAccountDeprecate(bg, "a").Execute()); },
       {}},
      {"CreateVemoManagedUserAccount",
       [&] { return Of(in.CreateVemoManagedUserAccount(bg).Body({}).Execute()); },
       {400, 401, 404}},
      {"DeleteVemoManagedUserAccount",
       [&] { return Of(in.DeleteVemoManagedUserAccount(bg, "m").Execute()); },
       {400, 401, 404}},
      {"GetVemoManagedUserAccount",
       [&] { return Of(in.GetVemoManagedUserAccount(bg, "m").Execute()); },
       {400, 401, 404}},
      {"ListVemoManagedUserAccounts",
       [&] { return Of(in.ListVemoManagedUserAccounts(bg).Execute()); },
       {400, 401, 404}},
      {"PatchVemoManagedUserAccount",
       [&] { return Of(in.PatchVemoManagedUserAccount(bg, "m").Execute()); },
       {400, 401, 404}},
  };
  ExpectListedStatuses(ops);
  // A listed status with an empty body: the core's error alone.
  Answer(400, "", "");
  auto empty = in.GenerateBootstrapOAuthCode(bg, "t").Body({}).Execute();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 400");
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(empty.Err), nullptr);
  // A listed status whose body is not its record names the record.
  Answer(404, R"({"code":"x"})");
  auto bad = in.GetVemoManagedUserAccount(bg, "m").Execute();
  EXPECT_TRUE(bad.Err.Message().starts_with(
      "non-successful status code: 404: error unmarshalling response body into NotFoundResponse: "))
      << bad.Err.Message();
  Answer(502, "<html>");
  auto html = in.GetAppServiceAccountDeprecate(bg, "a").Execute();
  EXPECT_TRUE(html.Err.Message().starts_with(
      "non-successful status code: 502: error unmarshalling response body into APIError: "))
      << html.Err.Message();
  ASSERT_NE(html.Response, nullptr);
}

TEST_F(InternalOpsTest, AnswersListsAndResultsWithoutARecord) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  auto validate = [&] { return in.ValidateZDQTeamname(bg).Body({}).Execute(); };
  Answer(204, "", "");
  EXPECT_FALSE(validate().Err);
  Answer(200, R"({"ok":true})");
  EXPECT_FALSE(validate().Err);
  Answer(200, "", "");
  EXPECT_TRUE(validate().Err);

  Answer(200, "[]");
  auto none = in.ListAppServiceAccounts(bg).Execute();
  ASSERT_FALSE(none.Err) << none.Err.Message();
  EXPECT_TRUE(none.Result.empty());
  Answer(200, R"([{"id":"m1","vemoUserId":"u1"},{"id":"m2","email":"e"}])");
  auto two = in.ListVemoManagedUserAccounts(bg).Execute();
  ASSERT_FALSE(two.Err) << two.Err.Message();
  ASSERT_EQ(two.Result.size(), 2u);
  EXPECT_EQ(two.Result[0].GetVemoUserId(), "u1");
  EXPECT_EQ(two.Result[1].GetEmail(), "e");
  // A list answer is a bare array, never an object that wraps one.
  Answer(200, R"({"list":[]})");
  EXPECT_TRUE(in.ListAppServiceAccountsDeprecate(bg).Execute().Err);

  Answer(200, R"({"org_id":"o","team_id":"t","team_name":"acme","status":"provisioning"})");
  auto gone = in.DeprovisionHxvTeam(bg, "o").Execute();
  ASSERT_FALSE(gone.Err) << gone.Err.Message();
  EXPECT_EQ(gone.Result.GetStatus(), "provisioning");
  Answer(200, "{}");
  auto team = in.CreateZDQTeam(bg).Body({}).Execute();
  ASSERT_FALSE(team.Err);
  EXPECT_FALSE(team.Result.HasTeamId());
  Answer(200, R"({"id":"a","created":"not a time"})");
  EXPECT_TRUE(in.GetAppServiceAccount(bg, "a").Execute().Err);
  Answer(204, "", "");
  auto deleted = in.DeleteVemoManagedUserAccount(bg, "m").Execute();
  EXPECT_FALSE(deleted.Err);
  ASSERT_NE(deleted.Response, nullptr);
  EXPECT_EQ(deleted.Response->StatusCode, 204);
}

TEST_F(InternalOpsTest, PasswordsClientSecretsAndCodesStayOutOfDebugDumps) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  testing::internal::CaptureStderr();
  Answer(200, R"({"name":"svc","username":"u","password":"PW-answer","containerVrn":"c"})");
  auto app = in.CreateAppServiceAccount(bg)
                 .Body(AppServiceAccount{}.SetName("svc").SetUsername("u").SetPassword("PW-sent"))
                 .Execute();
  Answer(200, R"({"org_id":"o","status":"enabled"})");
  auto prov = in.ProvisionHxvTeam(bg, "o")
                  .Body(HxvTeamProvisionRequest{}.SetAuthDetails(
                      VemoOIDCAuthBackendDetails{}.SetClientId("cid").SetClientSecret("CS-sent")))
                  .Execute();
  Answer(200, R"({"state":"st","code":"CODE-answer"})");
  auto code = in.GenerateBootstrapOAuthCode(bg, "t").Body({}).Execute();
  Answer(404, R"({"code":404,"message":"no such team"})");
  auto refused = in.GenerateBootstrapOAuthCode(bg, "t").Body({}).Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(app.Err) << app.Err.Message();
  EXPECT_EQ(app.Result.GetPassword(), "PW-answer");
  ASSERT_FALSE(prov.Err) << prov.Err.Message();
  ASSERT_FALSE(code.Err) << code.Err.Message();
  EXPECT_EQ(code.Result.GetCode(), "CODE-answer");
  EXPECT_TRUE(refused.Err);
  for (const char* secret : {"PW-sent", "PW-answer", "CS-sent", "CODE-answer"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << "\n" << dump;
  }
  // What is not secret stays readable, an error record's code among it.
  for (const char* shown : {"svc", "cid", "\"state\":\"st\"", "\"code\":404"}) {
    EXPECT_NE(dump.find(shown), std::string::npos) << shown << "\n" << dump;
  }
}

}  // namespace
}  // namespace apiclient
