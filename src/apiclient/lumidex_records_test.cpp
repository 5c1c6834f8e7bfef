// Directory accounts, their list answers and one account's details: every
// key snake case and optional (false, 0, "" and [] present and written
// back), the two account records flat and apart, counters 32-bit, and
// enumeration texts kept as they come.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/lumidex_accounts.h"
#include "apiclient/golden_test_util.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::kZeroTime;
using testutil::ReadWriteRead;
using testutil::Written;

constexpr const char* kAccount =
    R"({"id":"a1","name":"svc","username":"svc@corp","description":"","status":"ALERT",)"
    R"("status_detail":"ROTATING","sync_status":"SYNCED","lcm_sync_possible":false,)"
    R"("vemo_user_id":"u1","created_at":"2026-03-01T10:00:00Z",)"
    R"("updated_at":"2026-03-01T12:00:00.25+01:00"})";

TEST(DirectoryAccountRecords, EmptyObjectsLeaveEveryFieldAbsent) {
  auto a = CheckGolden<VemoLumidexAccount>({"{}", "", "{}"});
  EXPECT_FALSE(a.HasVemoUserId());
  EXPECT_EQ(a.GetVemoUserId(), "");
  EXPECT_FALSE(a.GetLcmSyncPossible());
  EXPECT_EQ(a.GetCreatedAt().FormatRFC3339().value_or(""), kZeroTime);
  auto s = CheckGolden<VemoLumidexAccountWithSettings>({"{}", "", "{}"});
  EXPECT_TRUE(s.GetAccountSettingsEnabled().empty());
  EXPECT_FALSE(s.HasAccountSettingsEnabled());
  auto d = CheckGolden<VemoLumidexAccountDetails>({"{}", "", "{}"});
  EXPECT_EQ(d.GetPasswordChangeErrorCount(), 0);
  EXPECT_FALSE(d.HasPasswordChangeErrorCount());
  // null reads as absent.
  CheckGolden<VemoLumidexAccountDetails>(
      {R"({"checkout_enabled":null,"password_change_error_count":null})", "", "{}"});
}

TEST(DirectoryAccountRecords, ZeroValuesArePresentAndWrittenBack) {
  const Golden accounts[] = {
      {R"({"lcm_sync_possible":false,"name":"","id":""})", "",
       R"({"id":"","lcm_sync_possible":false,"name":""})"},
      // Enumeration texts outside their tables are kept.
      {R"({"status":"WORSE","status_detail":"rotating","sync_status":""})", "",
       R"({"status":"WORSE","status_detail":"rotating","sync_status":""})"},
      // The camel-case keys of the other account records are not these.
      {R"({"statusDetail":"VAULTED","vemoUserId":"u","createdAt":"x","name":"n"})", "",
       R"({"name":"n"})"},
  };
  for (const Golden& g : accounts) CheckGolden<VemoLumidexAccount>(g);
  auto read = CheckGolden<VemoLumidexAccount>(accounts[0]);
  EXPECT_TRUE(read.HasLcmSyncPossible());
  EXPECT_TRUE(read.HasName());

  CheckGolden<VemoLumidexAccountWithSettings>(
      {R"({"account_settings_enabled":["CHECKOUT","SOMETHING_ELSE"]})", "",
       R"({"account_settings_enabled":["CHECKOUT","SOMETHING_ELSE"]})"});
  EXPECT_EQ(Written(VemoLumidexAccountWithSettings{}.SetAccountSettingsEnabled({})),
            R"({"account_settings_enabled":[]})");
  EXPECT_EQ(Written(VemoLumidexAccountDetails{}
                        .SetPasswordChangeErrorCountSinceLastSuccess(0)
                        .SetCheckoutEnabled(false)
                        .SetTeamId("")),
            R"({"checkout_enabled":false,"password_change_error_count_since_last_success":0,)"
            R"("team_id":""})");
  EXPECT_EQ(Written(VemoLumidexAccount{}.SetDescription("<a&b>")),
            R"({"description":"\u003ca\u0026b\u003e"})");
}

TEST(DirectoryAccountRecords, AccountsRoundTripFlat) {
  auto a = ReadWriteRead<VemoLumidexAccount>(kAccount);
  EXPECT_EQ(a.GetStatusDetail(), "ROTATING");
  EXPECT_TRUE(a.GetSyncStatus().IsValid());
  // The project listing's account: its two keys beside the eleven, in one
  // object; all thirteen written.
  std::string with = kAccount;
  with.insert(1, R"("account_settings_enabled":["ROTATION_SCHEDULE"],)"
                 R"("last_password_change_system_timestamp":"2026-02-28T23:59:59.123456789Z",)");
  auto s = ReadWriteRead<VemoLumidexAccountWithSettings>(with);
  EXPECT_EQ(nlohmann::json::parse(Written(s)).size(), 13u);
  EXPECT_EQ(s.GetVemoUserId(), "u1");
  // A nested account object is not how this record reads.
  CheckGolden<VemoLumidexAccountWithSettings>({R"({"account":{"id":"a"}})", "", "{}"});
}

TEST(DirectoryAccountRecords, ListAnswersTellAMissingListFromAnEmptyOne) {
  testutil::CheckOptionalListPages<ListAllVemoLumidexAccountsForSecurityAdminResponse,
                                   ListAllVemoLumidexAccountsForDelegatedSecurityAdminResponse,
                                   ListResourceGroupProjectVemoLumidexAccountsResponse,
                                   ListVemoLumidexAccountCredentialVersionsResponse>();
  auto page = ReadWriteRead<ListResourceGroupProjectVemoLumidexAccountsResponse>(
      R"({"list":[{"id":"a","account_settings_enabled":[]},{}]})");
  ASSERT_EQ(page.GetList().size(), 2u);
  EXPECT_TRUE(page.GetList()[0].HasAccountSettingsEnabled());
  // Credential versions are written by their own form, required keys and all.
  CheckGolden<ListVemoLumidexAccountCredentialVersionsResponse>(
      {R"({"list":[{"version":3,"status":"active"}]})", "",
       R"({"list":[{"created_at":"0001-01-01T00:00:00Z","created_by":"","created_by_type":"",)"
       R"("rotation_reason":"","status":"active","version":3,"version_id":""}]})"});
  const Golden bad[] = {
      {R"({"list":{}})", "json: cannot unmarshal object*", R"({"list":[]})"},
      {R"({"list":[{"lcm_sync_possible":"yes"}]})", "json: cannot unmarshal string*",
       R"({"list":[{"lcm_sync_possible":false}]})"},
  };
  for (const Golden& g : bad) CheckGolden<ListAllVemoLumidexAccountsForSecurityAdminResponse>(g);
}

TEST(DirectoryAccountRecords, DetailsAreOneFlatObjectWithThirtyTwoBitCounters) {
  const std::string full =
      R"({"id":"a","team_id":"t","project_id":"p","account_name":"svc","username":"svc@corp",)"
      R"("created_at":"2026-01-01T00:00:00Z",)"
      R"("next_scheduled_password_rotation_timestamp":"2026-04-01T00:00:00+02:00",)"
      R"("next_scheduled_password_rotation_reason":"SCOPE_PERIOD","checkout_enabled":true,)"
      R"("checkout_status":"checked_out_by_someone","last_checkout_user":"ann",)"
      R"("checkout_expiry_at":"2026-03-02T00:00:00Z","password_change_success_count":2147483647,)"
      R"("password_change_error_count":-2147483648,)"
      R"("password_change_error_count_since_last_success":9,)"
      R"("last_password_change_success_report_timestamp":"2026-03-01T00:00:00Z",)"
      R"("last_password_change_system_timestamp":"2026-03-01T00:00:01Z",)"
      R"("last_password_change_error_report_timestamp":"2026-03-01T00:00:02Z",)"
      R"("last_password_change_error_system_timestamp":"2026-03-01T00:00:03Z",)"
      R"("last_password_change_error_type":"LDAP",)"
      R"("last_password_change_error_metadata":"{\"code\":49}"})";
  auto d = ReadWriteRead<VemoLumidexAccountDetails>(full);
  EXPECT_EQ(nlohmann::json::parse(Written(d)).size(), 21u);
  EXPECT_EQ(d.GetPasswordChangeSuccessCount(), 2147483647);
  EXPECT_EQ(d.GetCheckoutStatus(), "checked_out_by_someone");
  EXPECT_FALSE(d.GetCheckoutStatus().IsValid());
  EXPECT_EQ(d.GetLastPasswordChangeErrorMetadata(), R"({"code":49})");
  // The nested form of the password-change record is not read.
  CheckGolden<VemoLumidexAccountDetails>(
      {R"({"password_change_details":{"password_change_error_count":1}})", "", "{}"});

  const struct {
    const char* input;
    const char* error;
  } bad[] = {
      {R"({"password_change_success_count":2147483648})", "json: cannot unmarshal number*"},
      {R"({"password_change_error_count":-2147483649})", "json: cannot unmarshal number*"},
      {R"({"password_change_error_count_since_last_success":1.5})",
       "json: cannot unmarshal number*"},
      {R"({"password_change_success_count":"1"})", "json: cannot unmarshal string*"},
      {R"({"last_password_change_error_metadata":{"code":49}})", "json: cannot unmarshal object*"},
      {R"({"last_password_change_error_type":7})", "json: cannot unmarshal number*"},
      {R"({"checkout_enabled":"true"})", "json: cannot unmarshal string*"},
      {R"({"checkout_expiry_at":"tomorrow"})", "*"},
      {R"({"created_at":"2026-01-01 00:00:00"})", "*"},
  };
  for (const auto& c : bad) {
    VemoLumidexAccountDetails v;
    auto st = Unmarshal(c.input, v);
    ASSERT_FALSE(st.has_value()) << c.input;
    testutil::ExpectMessage(st.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace apiclient
