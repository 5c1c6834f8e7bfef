// SaaS application accounts, their details, credential verifications and
// versions, the server-account password policy and its one-of, and the
// small records and enumerations other services hold: presence on writing,
// flat records, enumerations that keep any text and the password's
// variants chosen by the keys of the object.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/credentials.h"
#include "apiclient/gen/gateway_agents.h"
#include "apiclient/gen/saas_accounts.h"
#include "apiclient/gen/saas_app_accounts.h"
#include "apiclient/gen/secrets.h"
#include "apiclient/gen/server_account_passwords.h"
#include "apiclient/gen/users.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::kZeroTime;
using testutil::Written;

TEST(CredentialVerification, ANewOneWritesAllTenKeys) {
  EXPECT_EQ(Written(CredentialVerification{}),
            std::string(R"({"completed_at":null,"error_code":null,"error_reason":null,"id":"",)") +
                R"("reason":"","result":null,"started_at":")" + kZeroTime + R"(","state":"",)" +
                R"("triggered_by":"","updated_at":")" + kZeroTime + "\"}");
}

TEST(CredentialVerification, AMissingResultIsUnsetAndANullOneIsSetWithoutValue) {
  CredentialVerification missing;
  ASSERT_TRUE(Unmarshal(R"({"id":"v1"})", missing));
  EXPECT_EQ(missing.GetResult(), "");
  EXPECT_EQ(missing.GetResultOk().first, nullptr);
  EXPECT_FALSE(missing.GetResultOk().second);

  CredentialVerification null_result;
  ASSERT_TRUE(Unmarshal(R"({"id":"v1","result":null})", null_result));
  EXPECT_EQ(null_result.GetResultOk().first, nullptr);
  EXPECT_TRUE(null_result.GetResultOk().second);
  EXPECT_EQ(Written(missing), Written(null_result));
  EXPECT_NE(Written(missing).find(R"("result":null)"), std::string::npos);

  auto full = CheckGolden<CredentialVerification>(
      {R"({"id":"v","state":"DONE","result":"VERIFIED","reason":"SCHEDULED","triggered_by":"u",)"
       R"("started_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:06.5+01:00",)"
       R"("completed_at":"2026-01-02T03:04:07Z","error_code":"E1","error_reason":null})",
       "",
       R"({"completed_at":"2026-01-02T03:04:07Z","error_code":"E1","error_reason":null,"id":"v",)"
       R"("reason":"SCHEDULED","result":"VERIFIED","started_at":"2026-01-02T03:04:05Z",)"
       R"("state":"DONE","triggered_by":"u","updated_at":"2026-01-02T03:04:06.5+01:00"})"});
  EXPECT_FALSE(full.GetState().IsValid());  // kept although outside its table
  EXPECT_TRUE(full.GetReason().IsValid());
  EXPECT_TRUE(full.GetResult().IsValid());
}

TEST(CredentialLists, VerificationsAreAlwaysWrittenVersionsOnlyWhenPresent) {
  EXPECT_EQ(Written(ListSaasCredentialVerificationsResponse{}), R"({"list":null})");
  EXPECT_TRUE(ListSaasCredentialVerificationsResponse{}.GetListOk().second);
  CheckGolden<ListSaasCredentialVerificationsResponse>({R"({"list":[]})", "", R"({"list":[]})"});
  testutil::CheckOptionalListPages<ListSaasAppAccountCredentialVersionsResponse,
                                   ListAllSaasAppAccountsForSecurityAdminResponse,
                                   ListAllSaasAppAccountsForDelegatedSecurityAdminResponse,
                                   ListResourceGroupProjectSaasAppAccountsResponse>();
  auto versions = CheckGolden<ListSaasAppAccountCredentialVersionsResponse>(
      {R"({"list":[{"version":3,"status":"active","rotation_reason":"SCOPE_PERIOD"}]})", "",
       (std::string(R"({"list":[{"created_at":")") + kZeroTime +
        R"(","created_by":"","created_by_type":"","rotation_reason":"SCOPE_PERIOD",)"
        R"("status":"active","version":3,"version_id":""}]})")
           .c_str()});
  EXPECT_TRUE(versions.GetList()[0].GetStatus().IsValid());
  EXPECT_FALSE(CredentialVersionStatus("ACTIVE").IsValid());
}

constexpr const char* kAccountJSON =
    R"({"application_instance_id":"ai","application_instance_name":"Okta","created_at":)"
    R"("2026-03-04T05:06:07Z","description":"d","id":"a1","lcm_sync_possible":false,)"
    R"("login_url":"https://x/login","logo_url":"https://x/logo","name":"n",)"
    R"("privileged_resource_id":"p","project":{"id":"pr","name":"web","type":"project"},)"
    R"("resource_group":{"id":"rg","missing":true},"status":"NO_ISSUES","status_detail":"VAULTED",)"
    R"("sync_status":"SYNCED","updated_at":"2026-03-04T05:06:08Z","username":"u"})";

TEST(SaasAppAccounts, WithoutItsOwnFieldsAnAccountWithSettingsWritesLikeTheAccount) {
  auto plain = CheckGolden<SaasAppAccount>({kAccountJSON, "", kAccountJSON});
  auto with = CheckGolden<SaasAppAccountWithSettings>({kAccountJSON, "", kAccountJSON});
  EXPECT_EQ(Written(plain), Written(with));
  EXPECT_EQ(Written(SaasAppAccount{}), "{}");
  EXPECT_EQ(Written(SaasAppAccountWithSettings{}), "{}");
  CheckGolden<SaasAppAccount>({R"({"id":"only","extra":[1]})", "", R"({"id":"only"})"});
  // A status the table lacks is kept as received.
  auto odd = CheckGolden<SaasAppAccount>({R"({"status":"PAUSED"})", "", R"({"status":"PAUSED"})"});
  EXPECT_FALSE(odd.GetStatus().IsValid());
}

TEST(SaasAppAccounts, OwnFieldsOfTheAccountWithSettings) {
  const Golden cases[] = {
      {R"({"account_settings_enabled":[]})", "", R"({"account_settings_enabled":[]})"},
      {R"({"account_settings_enabled":null})", "", "{}"},
      // A null element becomes the empty text; one outside the table is kept.
      {R"({"account_settings_enabled":["CHECKOUT",null,"OTHER"]})", "",
       R"({"account_settings_enabled":["CHECKOUT","","OTHER"]})"},
      {R"({"verification":{"state":"COMPLETED","result":"OUT_OF_SYNC"},"id":"a"})", "",
       R"({"id":"a","verification":{"request_id":null,"result":"OUT_OF_SYNC","started_at":null,)"
       R"("state":"COMPLETED","updated_at":null}})"},
      {R"({"last_password_change_system_timestamp":"2026-01-01T00:00:00.120Z"})", "",
       R"({"last_password_change_system_timestamp":"2026-01-01T00:00:00.12Z"})"},
      // A number fails the read; the element is left as the empty text.
      {R"({"account_settings_enabled":[1]})", "json: cannot unmarshal*",
       R"({"account_settings_enabled":[""]})"},
  };
  for (const Golden& g : cases) CheckGolden<SaasAppAccountWithSettings>(g);
  SaasAppAccountWithSettings s;
  ASSERT_TRUE(Unmarshal(R"({"account_settings_enabled":[]})", s));
  EXPECT_TRUE(s.HasAccountSettingsEnabled());
  EXPECT_FALSE(s.HasVerification());
}

TEST(SaasAppAccountDetails, PresentZerosAreWrittenAndBadValuesFailTheRead) {
  EXPECT_EQ(Written(SaasAppAccountDetails{}), "{}");
  EXPECT_EQ(Written(SaasAppAccountDetails{}.SetPasswordChangeErrorCount(0)),
            R"({"password_change_error_count":0})");
  auto d = CheckGolden<SaasAppAccountDetails>(
      {R"({"checkout_status":"borrowed","checkout_enabled":true,"account_name":null})", "",
       R"({"checkout_enabled":true,"checkout_status":"borrowed"})"});
  EXPECT_FALSE(d.GetCheckoutStatus().IsValid());
  EXPECT_FALSE(d.HasAccountName());

  for (const char* bad :
       {R"({"password_change_error_count":2147483648})", R"({"password_change_success_count":1.5})",
        R"({"checkout_expiry_at":"2026-01-02 03:04:05"})", R"({"checkout_status":7})"}) {
    SaasAppAccountDetails v;
    const std::string err = ErrorText(Unmarshal(bad, v));
    EXPECT_FALSE(err.empty()) << bad;
  }
  SaasAppAccountDetails num;
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"checkout_status":7})", num).error(), ErrWrongType()));
  SaasAppAccountDetails big;
  EXPECT_EQ(
      ErrorText(Unmarshal(R"({"password_change_error_count":2147483648})", big)).substr(0, 20),
      "json: cannot unmarsh");
}

constexpr const char* kPasswordVariants[] = {"CryptFormattedPassword", "EnvelopeFormattedPassword"};
constexpr const char* kNoMatch =
    "data failed to match schemas in oneOf(ServerAccountPasswordFormattedPassword)";

TEST(FormattedPassword, EachFormReadsBackAsItselfAndOthersStayWholeOrFail) {
  struct Case {
    Golden g;
    const char* held;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{R"({"crypt_entry":"$6$x"})", "", R"({"crypt_entry":"$6$x"})"},
            "CryptFormattedPassword"},
           {{R"({"crypt_entry":null})", "", R"({"crypt_entry":""})"}, "CryptFormattedPassword"},
           {{R"({"edk":"k","encrypted_secret":"s","envelope_format_type":"v1"})", "",
             R"({"edk":"k","encrypted_secret":"s","envelope_format_type":"v1"})"},
            "EnvelopeFormattedPassword"},
           {{R"({"EDK":"k","encrypted_secret":"s","envelope_format_type":"v1"})", "",
             R"({"edk":"k","encrypted_secret":"s","envelope_format_type":"v1"})"},
            "EnvelopeFormattedPassword"},
           // Keys of both forms, or a form's key missing: kept whole.
           {{R"({"crypt_entry":"c","edk":"k","encrypted_secret":"s","envelope_format_type":"v"})",
             "",
             R"({"crypt_entry":"c","edk":"k","encrypted_secret":"s","envelope_format_type":"v"})"},
            "Unknown"},
           {{R"({"edk":"k","encrypted_secret":"s"})", "", R"({"edk":"k","encrypted_secret":"s"})"},
            "Unknown"},
           {{"{}", "", "{}"}, "Unknown"},
           {{R"({"crypt_entry":5})", "", R"({"crypt_entry":5})"}, "Unknown"},
           {{"null", "", testutil::kNoDataWritten}, ""},
           {{R"("$6$x")", kNoMatch, testutil::kNoDataWritten}, ""},
           {{"42", kNoMatch, testutil::kNoDataWritten}, ""},
           {{R"([{"crypt_entry":"x"}])", kNoMatch, testutil::kNoDataWritten}, ""},
       }) {
    auto v = CheckGolden<ServerAccountPasswordFormattedPassword>(c.g);
    EXPECT_EQ(Held(v, kPasswordVariants), c.held) << c.g.input;
  }
}

TEST(FormattedPassword, WritingPrefersCryptThenEnvelopeThenUnknown) {
  ServerAccountPasswordFormattedPassword both;
  both.CryptFormattedPassword = CryptFormattedPassword{}.SetCryptEntry("c");
  both.EnvelopeFormattedPassword = EnvelopeFormattedPassword{}.SetEdk("k");
  EXPECT_EQ(Written(both), R"({"crypt_entry":"c"})");
  both.CryptFormattedPassword.reset();
  EXPECT_EQ(Written(both), R"({"edk":"k","encrypted_secret":"","envelope_format_type":""})");
  ServerAccountPasswordFormattedPassword unknown;
  unknown.Unknown = AnyMap{};
  EXPECT_EQ(Written(unknown), "{}");
  EXPECT_EQ(Held(unknown, kPasswordVariants), "Unknown");  // never an actual instance
  EXPECT_EQ(Written(ServerAccountPasswordFormattedPassword{}), testutil::kNoDataWritten);
}

TEST(ServerAccountPolicyPassword, HoldsItsFormattedPasswordByValue) {
  auto crypt = CheckGolden<ServerAccountPolicyPassword>(
      {R"({"password_format":"envelope","formatted_password":{"crypt_entry":"$6$x"}})", "",
       R"({"formatted_password":{"crypt_entry":"$6$x"},"password_format":"envelope"})"});
  EXPECT_EQ(Held(crypt.GetFormattedPassword(), kPasswordVariants), "CryptFormattedPassword");
  // Without a formatted password there is nothing to write.
  CheckGolden<ServerAccountPolicyPassword>(
      {R"({"password_format":"crypt"})", "", testutil::kNoDataWritten});
  CheckGolden<ServerAccountPolicyPassword>(
      {R"({"formatted_password":"x"})", kNoMatch, testutil::kNoDataWritten});
}

TEST(LentRecords, ParentsDetailsAndOrchestratorKeepTheirPresence) {
  EXPECT_EQ(
      Written(SecretResolveParent{}.SetName("ops").SetType(NamedObjectType("resource_group"))),
      R"({"name":"ops","type":"resource_group"})");
  EXPECT_EQ(Written(SecretResolveParent{}.SetName("web").SetType(NamedObjectType("project"))),
            R"({"name":"web","type":"project"})");
  EXPECT_EQ(Written(SecretResolveParent{}), "{}");
  EXPECT_EQ(Written(SecretResolveParent{}.SetName("")), R"({"name":""})");

  auto user = CheckGolden<UserDetails>(
      {R"({"email":null,"full_name":"A B"})", "", R"({"email":null,"full_name":"A B"})"});
  EXPECT_TRUE(user.HasEmail());
  EXPECT_EQ(user.GetEmail(), "");
  EXPECT_EQ(user.GetEmailOk().first, nullptr);
  EXPECT_TRUE(user.GetEmailOk().second);
  EXPECT_EQ(user.GetFullName(), "A B");
  EXPECT_FALSE(user.HasFirstName());
  EXPECT_FALSE(user.HasLastName());
  EXPECT_EQ(Written(UserDetails{}.SetEmailNil()), R"({"email":null})");
  EXPECT_EQ(Written(UserDetails{}.SetEmail("e").SetFirstName("Ada").UnsetEmail()),
            R"({"first_name":"Ada"})");

  CheckGolden<GatewayAgentInfrastructureOrchestrator>(
      {R"({"id":"x","name":"y","extra":1})", "", R"({"id":"x","name":"y"})"});
  EXPECT_EQ(Written(GatewayAgentInfrastructureOrchestrator{}), "{}");
}

TEST(LentEnumerations, TablesInOrderAndAnyTextKept) {
  EXPECT_EQ(AllowedSSHCertificateTypeEnumValues.size(), 7u);
  EXPECT_EQ(AllowedSSHCertificateTypeEnumValues.front(), "CERT_TYPE_ED25519_01");
  EXPECT_EQ(AllowedSSHCertificateTypeEnumValues.back(), "CERT_TYPE_RSA_SHA2_512_01");
  EXPECT_EQ(AllowedServiceAccountSyncStatusEnumValues[3], "SYNC_FAILED");
  EXPECT_EQ(AllowedGovernanceContainerTypeEnumValues[0], "saas_app_instance");
  EXPECT_EQ(AllowedCredentialVerificationReasonEnumValues[2], "SCHEDULED");
  EXPECT_EQ(AllowedCredentialVersionRotationReasonEnumValues.size(), 10u);
  EXPECT_TRUE(AccountSetting("ROTATION_SCHEDULE").IsValid());
  EXPECT_FALSE(AccountSetting("checkout").IsValid());
  EXPECT_TRUE(SearchSecretBy("description").IsValid());
  EXPECT_TRUE(SecurityPolicySortColumn("updated_at").IsValid());
  EXPECT_TRUE(AssignmentSortColumn("name").IsValid());
  EXPECT_TRUE(GovernanceResourceType("user").IsValid());
}

}  // namespace
}  // namespace apiclient
