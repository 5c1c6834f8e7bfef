// Records of the internal service: application and managed user accounts,
// team creation and provisioning, OAuth codes, SaaS instances and secret
// metadata. Keys exactly as the service spells them, required lists and
// nested records always written, the claim map held by reference, the
// three-state description, the plain optional path and the provisioning
// status that keeps any text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/internal_accounts.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::ReadWriteRead;
using testutil::Written;

template <class T>
constexpr bool kCanNullPath = requires(T r) {
  r.SetPathNil();
}
|| requires(T r) { r.UnsetPath(); };

TEST(InternalRecords, FreshRecordsWriteTheirRequiredKeysOnly) {
  const struct {
    std::string written, want;
  } cases[] = {
      {Written(AppServiceAccount{}),
       R"({"containerVrn":"","name":"","password":"","username":""})"},
      {Written(AppServiceAccountForUpdate{}), "{}"},
      {Written(ServiceAccount{}), R"({"accountType":"","name":""})"},
      {Written(ServiceAccountForUpdate{}), "{}"},
      {Written(InternalAppServiceAccounts{}),
       R"({"account_name":"","app_instance_vrn":"","id":"","username":""})"},
      {Written(CreateSCIMServiceUserResponse{}), R"({"service_user_name":""})"},
      {Written(VemoManagedUserAccount{}),
       R"({"email":"","id":"","name":"","username":"","vemoUserId":""})"},
      {Written(VemoManagedUserAccountRequest{}), R"({"name":"","vemoUserId":""})"},
      {Written(VemoManagedUserAccountForUpdate{}), "{}"},
      {Written(VemoOIDCAuthBackendDetails{}),
       R"({"client_id":"","client_secret":"","discovery_url":""})"},
      {Written(InternalOAuthCodeGrantRequest{}),
       R"({"client_id":"","redirect_uri":"","response_type":"","scope":null,"service_user_name":"","state":""})"},
      {Written(InternalOAuthCodeGrantRequest{}.SetScope({})),
       R"({"client_id":"","redirect_uri":"","response_type":"","scope":[],"service_user_name":"","state":""})"},
      {Written(InternalOAuthCodeResponse{}), R"({"code":"","state":""})"},
      {Written(InternalSaasAppInstances{}),
       R"({"app_instance_name":"","app_instance_vrn":"","id":""})"},
      {Written(InternalSecretOrFolder{}),
       R"({"id":"","name":"","project":{"id":""},"resource_group":{"id":""},"type":""})"},
      {Written(HxvTeamProvisionRequest{}),
       R"({"auth_details":{"client_id":"","client_secret":"","discovery_url":""},"auth_type":"","service_user_name":"","vemo_super_admin_external_ids":null})"},
      {Written(HxvTeamProvisionResponse{}),
       R"({"org_id":"","status":"","team_id":"","team_name":""})"},
      {Written(Team{}), R"({"teamName":""})"},
      {Written(TeamResponse{}), "{}"},
      {Written(TeamnameValidateInput{}), R"({"teamName":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
  // The required lists report present whenever the record is.
  InternalOAuthCodeGrantRequest grant;
  EXPECT_TRUE(grant.GetScopeOk().second);
  EXPECT_TRUE(grant.GetScope().empty());
  HxvTeamProvisionRequest provision;
  EXPECT_TRUE(provision.GetVemoSuperAdminExternalIdsOk().second);
}

TEST(InternalRecords, KeysAreTheServicesOwnInEachStyle) {
  // Camel case in the application and managed accounts, round trip whole.
  auto app = ReadWriteRead<AppServiceAccount>(
      R"({"id":"a1","name":"n","description":"d","username":"u","password":"p",)"
      R"("containerVrn":"vrn:c","containerGlobalName":"g","containerInstanceName":"i",)"
      R"("ownerUserIds":["u1"],"ownerGroupIds":[],"status":"SOMETHING_NEW",)"
      R"("statusDetail":"VAULTED","created":"2026-01-02T03:04:05Z",)"
      R"("lastUpdated":"2026-01-02T03:04:05.5+02:00"})");
  EXPECT_EQ(app.GetStatus(), "SOMETHING_NEW");
  EXPECT_FALSE(app.GetStatus().IsValid());
  EXPECT_TRUE(app.HasOwnerGroupIds());
  auto managed = ReadWriteRead<VemoManagedUserAccount>(
      R"({"id":"m","name":"n","vemoUserId":"vu","username":"u","email":"e@x",)"
      R"("ownerUserIds":["a"],"status":"ALERT","statusDetail":"PENDING"})");
  EXPECT_EQ(managed.GetVemoUserId(), "vu");
  ReadWriteRead<InternalAppServiceAccounts>(
      R"({"id":"i","username":"u","account_name":"a","app_instance_vrn":"v",)"
      R"("owner_user_ids":[],"owner_group_ids":["g"],"description":"d"})");
  ReadWriteRead<ServiceAccount>(R"({"name":"s","accountType":"SOME_OTHER_KIND"})");
  // The other style is not this record's key: ignored, no error.
  const Golden other[] = {
      {R"({"name":"s","owner_user_ids":["x"],"account_type":"APP_ACCOUNT"})", "",
       R"({"accountType":"","name":"s"})"},
  };
  for (const Golden& g : other) CheckGolden<ServiceAccount>(g);
  CheckGolden<VemoManagedUserAccount>(
      {R"({"vemo_user_id":"x","status_detail":"VAULTED","name":"n"})", "",
       R"({"email":"","id":"","name":"n","username":"","vemoUserId":""})"});
  CheckGolden<Team>({R"({"team_name":"x"})", "", R"({"teamName":""})"});
  CheckGolden<TeamResponse>({R"({"teamName":"x"})", "", "{}"});
  CheckGolden<TeamResponse>({R"({"team_id":""})", "", R"({"team_id":""})"});
}

TEST(InternalRecords, OwnerListsAndChangeRecordsWriteOnlyWhatIsSet) {
  EXPECT_EQ(Written(AppServiceAccountForUpdate{}.SetOwnerUserIds({})), R"({"ownerUserIds":[]})");
  EXPECT_TRUE(ServiceAccountForUpdate{}.SetOwnerUserIds({}).HasOwnerUserIds());
  EXPECT_EQ(Written(VemoManagedUserAccountForUpdate{}.SetName("").SetOwnerGroupIds({"g"})),
            R"({"name":"","ownerGroupIds":["g"]})");
  EXPECT_EQ(Written(VemoManagedUserAccountRequest{}.SetDescription("<&>")),
            R"({"description":"\u003c\u0026\u003e","name":"","vemoUserId":""})");
  const Golden lists[] = {
      {R"({"ownerUserIds":null})", "", "{}"},
      {R"({"ownerUserIds":[]})", "", R"({"ownerUserIds":[]})"},
  };
  for (const Golden& g : lists) CheckGolden<AppServiceAccountForUpdate>(g);
}

TEST(InternalRecords, ClaimMatchesAreHeldByReference) {
  VemoOIDCAuthBackendDetails never;
  EXPECT_FALSE(never.HasClaimMatches());
  EXPECT_TRUE(never.GetClaimMatches().empty());
  auto none = VemoOIDCAuthBackendDetails{}.SetClaimMatches(std::nullopt);
  EXPECT_TRUE(none.HasClaimMatches());
  EXPECT_EQ(Written(none),
            R"({"claim_matches":null,"client_id":"","client_secret":"","discovery_url":""})");
  auto some = VemoOIDCAuthBackendDetails{}
                  .SetClientId("c")
                  .SetClaimMatches(std::map<std::string, std::string>{{"groups", "admins"}})
                  .SetUserNameClaim("email");
  EXPECT_EQ(
      Written(HxvTeamProvisionRequest{}.SetAuthDetails(some).SetVemoSuperAdminExternalIds({})),
      R"({"auth_details":{"claim_matches":{"groups":"admins"},"client_id":"c","client_secret":"",)"
      R"("discovery_url":"","user_name_claim":"email"},"auth_type":"","service_user_name":"",)"
      R"("vemo_super_admin_external_ids":[]})");
  CheckGolden<VemoOIDCAuthBackendDetails>(
      {R"({"claim_matches":{"a":1}})", "json: cannot unmarshal number 1 into field*",
       R"({"claim_matches":{"a":""},"client_id":"","client_secret":"","discovery_url":""})"});
}

TEST(InternalRecords, SecretMetadataDescriptionHasThreeStatesAndPathIsAPlainList) {
  InternalSecretOrFolder s;
  EXPECT_FALSE(s.HasDescription());
  s.SetDescriptionNil();
  EXPECT_TRUE(s.HasDescription());
  EXPECT_EQ(s.GetDescription(), "");
  EXPECT_NE(Written(s).find(R"("description":null)"), std::string::npos);
  s.SetDescription("");
  EXPECT_NE(Written(s).find(R"("description":"")"), std::string::npos);
  s.UnsetDescription();
  EXPECT_EQ(Written(s).find("description"), std::string::npos);
  // The path can be neither set to null nor unset.
  static_assert(!kCanNullPath<InternalSecretOrFolder>);
  const struct {
    const char* input;
    bool has_path, has_description;
  } cases[] = {
      {R"({"path":null})", false, false},
      {R"({"path":[]})", true, false},
      {R"({"description":null})", false, true},
  };
  for (const auto& c : cases) {
    InternalSecretOrFolder v;
    EXPECT_EQ(ErrorText(Unmarshal(c.input, v)), "") << c.input;
    EXPECT_EQ(v.HasPath(), c.has_path) << c.input;
    EXPECT_EQ(v.HasDescription(), c.has_description) << c.input;
  }
  auto full = ReadWriteRead<InternalSecretOrFolder>(
      R"({"id":"s1","name":"db","description":"creds","path":[{"id":"f1","name":"top"}],)"
      R"("type":"vault_thing","resource_group":{"id":"rg","name":"Prod"},"project":{"id":"p"}})");
  EXPECT_EQ(full.GetType(), "vault_thing");
  ASSERT_EQ(full.GetPath().size(), 1u);
  EXPECT_EQ(full.GetPath()[0].GetName(), "top");
  EXPECT_EQ(full.GetResourceGroup().GetName(), "Prod");
  EXPECT_EQ(
      Written(InternalSecretOrFolder{}.SetPath({})),
      R"({"id":"","name":"","path":[],"project":{"id":""},"resource_group":{"id":""},"type":""})");
}

TEST(InternalRecords, ProvisionStatusKeepsAnyTextAndRefusesOtherValues) {
  const struct {
    Golden g;
    bool valid;
  } cases[] = {
      {{R"({"status":"enabled"})", "",
        R"({"org_id":"","status":"enabled","team_id":"","team_name":""})"},
       true},
      {{R"({"status":"disabled"})", "",
        R"({"org_id":"","status":"disabled","team_id":"","team_name":""})"},
       true},
      {{R"({"status":"Enabled"})", "",
        R"({"org_id":"","status":"Enabled","team_id":"","team_name":""})"},
       false},
      {{R"({"status":"paused","org_id":"o"})", "",
        R"({"org_id":"o","status":"paused","team_id":"","team_name":""})"},
       false},
      {{R"({"status":null})", "", R"({"org_id":"","status":"","team_id":"","team_name":""})"},
       false},
      {{R"({"status":3,"team_id":"t"})",
        "json: cannot unmarshal number 3 into field HxvTeamProvisionResponse.status*",
        R"({"org_id":"","status":"","team_id":"t","team_name":""})"},
       false},
  };
  for (const auto& c : cases) {
    auto r = CheckGolden<HxvTeamProvisionResponse>(c.g);
    EXPECT_EQ(r.GetStatus().IsValid(), c.valid) << c.g.input;
  }
  HxvTeamProvisionStatus st("disabled");
  EXPECT_FALSE(ErrorText(st.UnmarshalJSON("true")).empty());
  EXPECT_EQ(st, HxvTeamProvisionStatus("disabled"));
}

TEST(InternalRecords, BadAnswersFailWithTheDecodersText) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"created":"yesterday"})", ""},
      {R"({"ownerUserIds":"u1"})",
       "json: cannot unmarshal string into field AppServiceAccount.ownerUserIds*"},
      {R"({"name":7})", "json: cannot unmarshal number 7 into field AppServiceAccount.name*"},
      {R"([1])", "json: cannot unmarshal array*"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    AppServiceAccount a;
    auto st = Unmarshal(c.input, a);
    ASSERT_FALSE(st.has_value()) << c.input;
    if (*c.error) testutil::ExpectMessage(st.error().Message(), c.error);
  }
  AppServiceAccount a;
  EXPECT_TRUE(errors::Is(Unmarshal("{", a).error(), ErrMalformedJSON()));
}

}  // namespace
}  // namespace apiclient
