// The records of projects: password policies and their account references,
// projects with nullable server-user settings and discovery settings,
// checkout and entitlement settings, the accounts a project holds, bulk and
// single rotation bodies, the administrator's checked-out list, server
// accounts and enrolment tokens. Presence on writing, 32/64-bit limits,
// enumerations that keep any text, and realistic answers read, written and
// read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/checkout.h"
#include "apiclient/gen/password_policies.h"
#include "apiclient/gen/project_accounts.h"
#include "apiclient/gen/projects.h"
#include "apiclient/gen/resource_rotation.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::kNoDataWritten;
using testutil::kZeroTime;
using testutil::Written;

// Joins two pieces of expected JSON around the text a zero time is written as. Calls nest when a
// record has two times: Z("a", Z("b", "c")) gives a, zero time, b, zero time, c. With the second
// argument left out the result ends at the time, so the caller must close the quote and brace.
std::string Z(const std::string& before, const std::string& after = "") {
  return before + kZeroTime + after;
}

// Pins which keys a record writes before anything is set. A key that appears here is required and
// is written even when empty, while a key that is missing is optional. Moving a field from one
// group to the other changes what is sent, and this table is where it shows.
TEST(ProjectRecords, FreshRecordsWriteExactlyTheirAlwaysWrittenKeys) {
  // One text serves three policy records, because their extra lists and mode are optional and stay
  // out of a fresh record. Keys are in alphabetical order and the comparison is on exact text, so
  // a new required key must be inserted at its sorted place.
  const std::string policy =
      R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,)"
      R"("min_length_in_bytes":0})";
  const std::string checkout = R"({"checkout_duration_in_seconds":0,"checkout_required":false})";
  // Records that refer to something by name still write their id when it is empty. A reference
  // held by value inside another record therefore shows up as {"id":""}, as in the database
  // account row below.
  const std::string named = R"({"id":""})";
  // Both members are finished strings, so each record is written while the table is being built
  // and the loop only compares. A required list that was never set is expected as null here, not
  // as [], which the "items" and "account_settings_enabled" rows show.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Written(PasswordPolicy{}), policy},
      {Written(PasswordPolicyWithExclude{}), policy},
      {Written(ActiveDirectoryPasswordPolicy{}), policy},
      {Written(DatabasePasswordPolicy{}), R"({"enable_periodic_rotation":false})"},
      {Written(PasswordPolicyCharacterOptions{}), "{}"},
      {Written(ServiceAccountSettingNameObject{}), named},
      {Written(ActiveDirectorySettingNameObject{}), R"({"account_sid":"","domain":""})"},
      {Written(Project{}), R"({"id":"","name":"","team":""})"},
      {Written(ListResourceGroupProjects{}), "{}"},
      {Written(ServerAccountDiscoverySettings{}), "{}"},
      {Written(ServerAccountDiscoveryCondition{}), "{}"},
      {Written(ActiveDirectoryCheckoutSettings{}), checkout},
      {Written(APIServiceAccountCheckoutSettings{}), checkout},
      {Written(ResourceCheckoutSettings{}), R"({"checkout_required":false})"},
      {Written(DatabaseEntitlementGrantSettings{}), R"({"duration_in_seconds":0})"},
      {Written(ActiveDirectoryAccountWithSettings{}), "{}"},
      {Written(ListResourceGroupProjectActiveDirectoryAccountsResponse{}), "{}"},
      {Written(DatabaseAccountInProject{}),
       Z(R"({"account_name":"","account_settings_enabled":null,"account_status_detail":"",)"
         R"("created_at":")",
         R"(","database_connection":{"id":""},"database_connection_auth_type":"","id":"",)"
         R"("project":{"id":""},"resource_group":{"id":""},"resource_status":"","updated_at":")") +
           kZeroTime + "\"}"},
      {Written(ListResourceGroupProjectDatabaseAccountsResponse{}), "{}"},
      {Written(BulkRotateResourceRequest{}), R"({"items":null})"},
      {Written(BulkCancelResourceRequest{}), R"({"items":null})"},
      {Written(BulkRotateResourceResponse{}), R"({"items":null})"},
      {Written(BulkCancelResourceRequestItem{}), R"({"resource_id":"","resource_type":""})"},
      {Written(BulkRotateResourceResponseItem{}),
       R"({"resource_id":"","resource_type":"","status":""})"},
      {Written(RotateResourceRequest{}), R"({"resource_id":"","resource_type":""})"},
      {Written(SetResourcePasswordRequest{}),
       R"({"password_jwe":"","resource_id":"","resource_type":""})"},
      {Written(CheckedOutResourceByAdminDetails{}),
       Z(R"({"checkout_at":")",
         Z(R"(","checkout_expiry_at":")", R"(","resource_id":"","resource_type":""})"))},
      {Written(ListAllCheckedOutResourcesByAdminResponse{}), "{}"},
      {Written(ServerAccounts{}), "{}"},
      {Written(GetServerAccountDetailsResponse{}), "{}"},
      {Written(ListServerAccountsForProjectResponse{}), "{}"},
      {Written(ListServerAccountsForServerResponse{}), "{}"},
      {Written(ServerEnrollmentToken{}),
       Z(R"({"created_by_user":"","description":"","id":"","issued_at":")", R"(","token":null})")},
      {Written(ListResourceGroupProjectServerEnrollmentTokensResponse{}), "{}"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each row that differs. The rows carry no
  // label, and the two printed texts are what identifies the failing record.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PasswordPolicies, OptionsAreHeldByValueAndListsTellEmptyFromAbsent) {
  // No "character_options": an empty options record, written back as {}.
  auto p = CheckGolden<PasswordPolicyWithExclude>(
      {R"({"enable_periodic_rotation":true,"periodic_rotation_account_include_list":null,)"
       R"("periodic_rotation_account_exclude_list":[],"extra":1})",
       "",
       R"({"character_options":{},"enable_periodic_rotation":true,"max_length_in_bytes":0,)"
       R"("min_length_in_bytes":0,"periodic_rotation_account_exclude_list":[]})"});
  // An optional list reads null as absent, so the include list vanishes from the written text,
  // while the [] given for the exclude list is kept as present and empty.
  EXPECT_FALSE(p.HasPeriodicRotationAccountIncludeList());
  EXPECT_TRUE(p.HasPeriodicRotationAccountExcludeList());
  // The options are present although the input had no such key: the field has no absent state, so
  // the second member of the pair cannot be used to tell whether the server sent it.
  EXPECT_TRUE(p.GetCharacterOptionsOk().second);

  // A flag set to false is present and written; absent and false read alike.
  PasswordPolicy server;
  // Reading a flag that was never set gives false, so only the Has method can tell it from a flag
  // that was set to false two lines further down.
  EXPECT_FALSE(server.GetCharacterOptions().GetUpperCase());
  server.SetCharacterOptions(PasswordPolicyCharacterOptions{}.SetUpperCase(false));
  EXPECT_TRUE(server.GetCharacterOptions().HasUpperCase());
  EXPECT_FALSE(server.GetCharacterOptions().GetUpperCase());
  // The minimum of 64 is above the maximum of 8 on purpose: the record does not compare the two
  // fields, and a caller who needs them consistent has to check that before writing.
  server.SetMinLengthInBytes(64).SetMaxLengthInBytes(8);  // carried as set
  EXPECT_EQ(Written(server),
            R"({"character_options":{"upper_case":false},"enable_periodic_rotation":false,)"
            R"("max_length_in_bytes":8,"min_length_in_bytes":64})");

  // A mode outside the table is kept; mode and lists are not tied together.
  auto ad = CheckGolden<ActiveDirectoryPasswordPolicy>(
      {R"({"periodic_rotation_account_selector_mode":"include",)"
       R"("periodic_rotation_account_include_list":[{"domain":"corp"}]})",
       "",
       R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,)"
       R"("min_length_in_bytes":0,"periodic_rotation_account_include_list":[{"account_sid":"",)"
       R"("domain":"corp"}],"periodic_rotation_account_selector_mode":"include"})"});
  // The lower-case text "include" is stored and written back unchanged, yet it is reported as not
  // valid. IsValid is a question the caller asks after reading, and an unknown mode does not fail
  // the read.
  EXPECT_FALSE(ad.GetPeriodicRotationAccountSelectorMode().IsValid());
  EXPECT_TRUE(AccountSelectorMode("EXCLUDE").IsValid());

  // The database policy's mode is plain text, the empty text included, and
  // keys of the other policies are dropped.
  auto db = CheckGolden<DatabasePasswordPolicy>(
      {R"({"periodic_rotation_account_selector_mode":"","character_options":{"digits":true},)"
       R"("min_length_in_bytes":12,"periodic_rotation_account_include_list":[]})",
       "", R"({"enable_periodic_rotation":false,"periodic_rotation_account_selector_mode":""})"});
  // Presence does not depend on the content: the empty text was given in the input, so the mode
  // counts as set and is written again as "".
  EXPECT_TRUE(db.HasPeriodicRotationAccountSelectorMode());
  // Checked when the test is compiled. The decay removes const and reference, so the getter may
  // return a value or a reference, but changing the field to the enumeration type used by the
  // directory policy would stop the build.
  static_assert(std::is_same_v<std::decay_t<decltype(db.GetPeriodicRotationAccountSelectorMode())>,
                               std::string>);
}

TEST(PasswordPolicies, BadValuesFailTheRead) {
  // Each row holds the input, the expected error and the expected written text. 2147483647 is the
  // largest signed 32-bit value and is accepted, and 2147483648, one more, must fail instead of
  // wrapping to a negative length.
  const Golden cases[] = {
      {R"({"min_length_in_bytes":2147483647})", "",
       R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,)"
       R"("min_length_in_bytes":2147483647})"},
      {R"({"min_length_in_bytes":2147483648})", "*", nullptr},
      {R"({"enable_periodic_rotation":"yes"})", "*", nullptr},
      {R"({"modified_at":"yesterday"})", "*", nullptr},
      {R"({"character_options":[]})", "*", nullptr},
  };
  for (const Golden& g : cases) {
    // A new record for each row keeps values from an earlier read, or from one that failed
    // halfway, out of the next comparison.
    PasswordPolicy p;
    std::string err = ErrorText(Unmarshal(g.input, p));
    // Only the emptiness of the two texts is compared. An empty expectation demands success, and
    // "*" demands some error without fixing its wording, so a reworded message does not break this
    // test.
    EXPECT_EQ(err.empty(), std::string(g.error).empty()) << g.input << ": " << err;
    // Rows that must fail have a null written text, and the check also keeps that null pointer
    // from reaching the string comparison.
    if (g.written) {
      EXPECT_EQ(Written(p), g.written);
    }
  }
  DatabasePasswordPolicy db;
  // This asks for the kind of error and not just for a failure: a number is not turned into the
  // text "1" for the plain text mode.
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"periodic_rotation_account_selector_mode":1})", db).error(),
                         ErrWrongType()));
}

TEST(Projects, NullableFieldsHaveThreeStates) {
  Project p;
  // Setting nil makes the field present without a value, which is a different state from a fresh
  // record, where the key is not written.
  p.SetNextUnixGidNil();
  EXPECT_TRUE(p.HasNextUnixGid());
  // The plain getter gives 0 for null, which looks the same as a stored 0. Code that must tell
  // them apart has to use the Ok getter.
  EXPECT_EQ(p.GetNextUnixGid(), 0);
  EXPECT_EQ(p.GetNextUnixGidOk().first, nullptr);
  // The flag is true for an explicit null while the pointer is null, so a caller must test the
  // pointer before reading through it; testing the flag alone is not enough.
  EXPECT_TRUE(p.GetNextUnixGidOk().second);
  EXPECT_EQ(Written(p), R"({"id":"","name":"","next_unix_gid":null,"team":""})");
  // Unset goes back to the absent state, so the key disappears from the written text. Setting nil
  // again would instead send null.
  p.UnsetNextUnixGid();
  EXPECT_FALSE(p.HasNextUnixGid());
  EXPECT_EQ(Written(p), R"({"id":"","name":"","team":""})");

  // Null on a nullable key is kept and written back; on an optional key it
  // leaves the field absent.
  auto read = CheckGolden<Project>(
      {R"({"create_server_users":null,"force_shared_ssh_users":null,"ssh_certificate_type":null})",
       "",
       R"({"create_server_users":null,"id":"","name":"","ssh_certificate_type":null,"team":""})"});
  // The same null in the input ends in two ways: this key is nullable and remembers it, while the
  // shared-users key on the next line is only optional and comes out absent.
  EXPECT_TRUE(read.HasCreateServerUsers());
  EXPECT_FALSE(read.HasForceSharedSshUsers());
  EXPECT_FALSE(read.HasDeletedAt());
  // Setting false makes the optional flag present, so it is written from now on. The certificate
  // type takes a text outside its known values and writes it back as given.
  read.SetForceSharedSshUsers(false).SetSshCertificateType(SSHCertificateType("cert_type_new"));
  EXPECT_EQ(Written(read),
            R"({"create_server_users":null,"force_shared_ssh_users":false,"id":"","name":"",)"
            R"("ssh_certificate_type":"cert_type_new","team":""})");
  EXPECT_FALSE(read.GetSshCertificateType().IsValid());
}

TEST(Projects, ThirtyTwoAndSixtyFourBitFields) {
  const std::string big = "4294967296";
  // 4294967296 is 2 to the power 32 and cannot fit in 32 bits, so the first row proves that the
  // three period fields are 64 bits wide, with the smallest 64-bit value at the lower end. The
  // same number must fail for next_unix_uid, and 2147483648 must fail for the resource count. The
  // remaining rows cover a fraction, a number for an enumeration, month 13 and an object in the
  // place of a list.
  const Golden cases[] = {
      {R"({"user_on_demand_period":4294967296,"server_visibility_window_in_seconds":4294967296,)"
       R"("server_retention_period_in_seconds":-9223372036854775808})",
       "",
       R"({"id":"","name":"","server_retention_period_in_seconds":-9223372036854775808,)"
       R"("server_visibility_window_in_seconds":4294967296,"team":"","user_on_demand_period":4294967296})"},
      {R"({"next_unix_uid":4294967296})", "*", nullptr},
      {R"({"active_resource_count":2147483648})", "*", nullptr},
      {R"({"next_unix_gid":1.5})", "*", nullptr},
      {R"({"ssh_certificate_type":7})", "*", nullptr},
      {R"({"deleted_at":"2026-13-01T00:00:00Z"})", "*", nullptr},
      {R"({"server_account_discovery_settings":{"include_conditions":{}}})", "*", nullptr},
  };
  for (const Golden& g : cases) {
    // The record is declared inside the loop because the first row leaves large values behind that
    // would show up in a later written text.
    Project p;
    std::string err = ErrorText(Unmarshal(g.input, p));
    EXPECT_EQ(err.empty(), std::string(g.error).empty()) << g.input << ": " << err;
    if (g.written) {
      EXPECT_EQ(Written(p), g.written);
    }
  }
  // These page types write {} when fresh, so their list is optional, unlike the required "items"
  // of the bulk bodies. The types are given at compile time, and a new page type is covered only
  // once it is added here.
  testutil::CheckOptionalListPages<
      ListResourceGroupProjects, ListResourceGroupProjectActiveDirectoryAccountsResponse,
      ListResourceGroupProjectDatabaseAccountsResponse, ListAllCheckedOutResourcesByAdminResponse,
      ListServerAccountsForProjectResponse, ListServerAccountsForServerResponse,
      ListResourceGroupProjectServerEnrollmentTokensResponse>();
}

TEST(Projects, RealisticAnswerReadWrittenAndReadAgain) {
  const std::string text = R"({"list":[{
    "id":"p1","name":"web","team":"acme","resource_group_id":"rg1",
    "create_server_users":true,"deleted_at":null,"force_shared_ssh_users":false,
    "gateway_selector":"env=prod","active_resource_count":12,"stale_resource_count":0,
    "next_unix_gid":null,"next_unix_uid":null,"require_preauth_for_creds":false,
    "persistent_server_user_accounts":null,"server_account_management":true,
    "shared_admin_user_name":"admin","shared_standard_user_name":"std",
    "ssh_certificate_type":"CERT_TYPE_ED25519_01","user_on_demand_period":86400,
    "server_account_discovery_settings":{"filter_common_system_accounts":true,
      "include_conditions":[{"name":"login","matcher":"STARTS_WITH","value":"svc_"}],
      "exclude_conditions":[{"matcher":"contains","value":"tmp"}]},
    "server_visibility_window_in_seconds":604800,"server_retention_period_in_seconds":2592000},
    {"id":"p2","name":"old","team":"acme","deleted_at":"2026-03-04T05:06:07.25+02:00"}]})";
  // The result comes from the second reading, so the checks below also prove that the written text
  // kept the values, and not merely that the first reading understood them.
  auto second = testutil::ReadWriteRead<ListResourceGroupProjects>(text);
  // An ASSERT is needed here because it ends the test on a wrong size; the lines below index the
  // list without checking it.
  ASSERT_EQ(second.GetList().size(), 2u);

  const Project& p = second.GetList()[0];
  // The input gave null for this key. Being present with a null pointer after the round trip shows
  // that null was written as null and was not dropped.
  EXPECT_TRUE(p.HasNextUnixUid());
  EXPECT_EQ(p.GetNextUnixUidOk().first, nullptr);
  EXPECT_TRUE(p.GetSshCertificateType().IsValid());
  EXPECT_EQ(p.GetUserOnDemandPeriod(), 86400);
  const auto& discovery = p.GetServerAccountDiscoverySettings();
  // "STARTS_WITH" is a known matcher and the lower-case "contains" is not, but both survive the
  // round trip. The second condition had no name, and none was added to it on writing.
  EXPECT_TRUE(discovery.GetIncludeConditions()[0].GetMatcher().IsValid());
  EXPECT_FALSE(discovery.GetExcludeConditions()[0].GetMatcher().IsValid());
  EXPECT_FALSE(discovery.GetExcludeConditions()[0].HasName());
  // Fractional seconds and a +02:00 offset must be accepted in a time. The first project has null
  // for the same key, so the two items of one list hold different states.
  EXPECT_TRUE(second.GetList()[1].GetDeletedAtOk().first != nullptr);
  // The first project sets this key to true and this one omits it, so a value carried over from
  // one list item to the next would be noticed here.
  EXPECT_FALSE(second.GetList()[1].HasCreateServerUsers());
}

TEST(CheckoutSettings, DurationAndListsFollowTheirRecord) {
  ResourceCheckoutSettings r;
  // In this record the duration is optional and starts without a value. The directory and API
  // service account records always write it, so code shared between them must not assume the same
  // presence.
  EXPECT_EQ(r.GetCheckoutDurationInSecondsOk().first, nullptr);
  // Zero and an empty list are real values once set. Both are written, and dropping zero or empty
  // fields on writing would lose that.
  r.SetCheckoutDurationInSeconds(0).SetIncludeList({});
  EXPECT_TRUE(r.HasCheckoutDurationInSeconds());
  EXPECT_EQ(Written(r),
            R"({"checkout_duration_in_seconds":0,"checkout_required":false,"include_list":[]})");

  // Keys the record does not know, "x" inside an item and "y" at the top, do not fail the read and
  // are not written back. The duration was not in the input but appears as 0 because it is
  // required here.
  auto ad = CheckGolden<ActiveDirectoryCheckoutSettings>(
      {R"({"include_list":null,"exclude_list":[{"domain":"d","account_sid":"S-1","x":1}],"y":2})",
       "",
       R"({"checkout_duration_in_seconds":0,"checkout_required":false,)"
       R"("exclude_list":[{"account_sid":"S-1","domain":"d"}]})"});
  EXPECT_FALSE(ad.HasIncludeList());
  // The list holds reference records, so an empty object is accepted as an item and comes back
  // with its required id as {"id":""}.
  CheckGolden<APIServiceAccountCheckoutSettings>(
      {R"({"checkout_required":true,"checkout_duration_in_seconds":3600,"include_list":[{}]})", "",
       R"({"checkout_duration_in_seconds":3600,"checkout_required":true,"include_list":[{"id":""}]})"});
  // Here the lists hold plain strings, not records. That is why the number 1 as an item fails in
  // the cases below.
  CheckGolden<ResourceCheckoutSettings>(
      {R"({"include_list":["a","b"]})", "",
       R"({"checkout_required":false,"include_list":["a","b"]})"});
  // One value above the 32-bit limit, a number among strings, and 0 given for a flag: numbers are
  // not converted to text or to booleans.
  for (const char* bad : {R"({"checkout_duration_in_seconds":2147483648})",
                          R"({"include_list":[1]})", R"({"checkout_required":0})"}) {
    ResourceCheckoutSettings s;
    EXPECT_FALSE(Unmarshal(bad, s)) << bad;
  }
  DatabaseEntitlementGrantSettings e;
  // -2147483649 is one below the smallest signed 32-bit value, so the lower limit is checked as
  // well as the upper one.
  EXPECT_FALSE(Unmarshal(R"({"duration_in_seconds":-2147483649})", e));
}

TEST(ProjectAccounts, DatabaseAccountsKeepRequiredKeysAndThreeScopeStates) {
  // The two flags spell out the three states a nullable text can be in: absent, null and set. The
  // row for "{}" has scope_null false because null is a state of a key that is present.
  struct Case {
    const char* input;
    bool has_scope;
    bool scope_null;
  } scopes[] = {
      {"{}", false, false},
      {R"({"external_scope":null})", true, true},
      {R"({"external_scope":"PDB"})", true, false},
  };
  for (const Case& c : scopes) {
    DatabaseAccountInProject a;
    ASSERT_TRUE(Unmarshal(c.input, a)) << c.input;
    EXPECT_EQ(a.HasExternalScope(), c.has_scope) << c.input;
    // The pointer must be null when the key is absent or null. For "{}" the right side is !false
    // || false, so true; for "PDB" it is !true || false, so false and a pointer is expected.
    EXPECT_EQ(a.GetExternalScopeOk().first == nullptr, !c.has_scope || c.scope_null) << c.input;
    // Reading the written text into a second record shows that absent stays absent and null stays
    // present, which a check on the first record alone could not show.
    DatabaseAccountInProject again;
    ASSERT_TRUE(Unmarshal(Written(a), again));
    EXPECT_EQ(again.HasExternalScope(), c.has_scope) << c.input;
  }

  DatabaseAccountInProject a;
  // An empty list is set on purpose: a fresh record writes null for this required key, and after
  // this call it must write [].
  a.SetExternalScopeNil().SetAccountSettingsEnabled({});
  EXPECT_EQ(a.GetExternalScope(), "");
  std::string w = Written(a);
  // Only the two keys in question are searched for, so the test does not have to repeat the times
  // and other required keys already pinned in the table of fresh records.
  EXPECT_NE(w.find(R"("external_scope":null)"), std::string::npos) << w;
  EXPECT_NE(w.find(R"("account_settings_enabled":[])"), std::string::npos) << w;

  // The empty text is a valid lease status in its own right, and matching respects case: "none" is
  // known and "NONE" is not.
  const struct {
    const char* value;
    bool valid;
  } statuses[] = {{"", true}, {"none", true}, {"checkin_failed", true}, {"NONE", false}};
  for (const auto& s : statuses)
    EXPECT_EQ(ResourceLeaseStatus(s.value).IsValid(), s.valid) << s.value;
  // Each input breaks one field: a number for a status, a text for a record, a date without a time
  // of day, and a single text where a list is expected.
  for (const char* bad :
       {R"({"resource_status":1})", R"({"resource_group":"rg"})", R"({"created_at":"2026-01-01"})",
        R"({"account_settings_enabled":"CHECKOUT"})"}) {
    DatabaseAccountInProject d;
    EXPECT_FALSE(Unmarshal(bad, d)) << bad;
  }
}

TEST(ProjectAccounts, RealisticPagesReadWrittenAndReadAgain) {
  const std::string db_page = R"({"list":[{"id":"da1","account_name":"app_rw",
    "resource_group":{"id":"rg1","name":"prod","type":"resource_group"},
    "project":{"id":"p1","name":"db"},"created_at":"2026-01-02T03:04:05Z",
    "updated_at":"2026-02-03T04:05:06.123456789Z","container_database":"CDB1",
    "service_name":"orcl","database_connection":{"id":"c1","missing":true},
    "database_connection_auth_type":"oracledb_basic_auth","external_scope":"PDB",
    "account_status_detail":"VAULTED","account_settings_enabled":["CHECKOUT","ROTATION_SCHEDULE"],
    "resource_status":""}]})";
  const std::string ad_page = R"({"list":[{"account_settings_enabled":[],
    "availability_status":"CHECKED_OUT","id":"a1","account_name":"svc","account_type":"user",
    "match_status":"matched","last_rotation_at":"2026-01-01T00:00:00Z",
    "brought_under_management_at":"2025-12-31T23:59:59-05:00","resource_group":{"id":""},
    "project":{"id":"p1"},"matched_user":{"id":"u1","type":"user"},"domain":{"id":"d1","name":"corp"},
    "distinguished_name":"CN=svc,DC=corp","upn":"svc@corp","sid":"S-1-5-21-1","sam_account_name":"svc",
    "first_name":"S","last_name":"V","display_name":"Service","email":"svc@corp.example",
    "account_status_detail":"SOMETHING_NEW","account_status_detail_message":"m",
    "verification":{"request_id":null,"state":"COMPLETED","result":"VERIFIED",
      "started_at":"2026-01-01T00:00:00Z","updated_at":null}}]})";
  const std::string servers =
      R"({"list":[{"id":"sa1","team_id":"t","project_id":"p","server_id":"s",
    "login":"root","hostname":"h1","created_at":"2026-01-01T00:00:00Z","deleted_at":"2026-01-02T00:00:00Z",
    "last_password_change_success_report_timestamp":"2026-01-03T00:00:00Z",
    "last_password_change_system_timestamp":"2026-01-04T00:00:00Z",
    "last_password_change_error_report_timestamp":"2026-01-05T00:00:00Z",
    "last_password_change_error_system_timestamp":"2026-01-06T00:00:00Z",
    "last_password_change_error_type":"any text","last_password_change_error_metadata":"{}",
    "managed":false,"secret_sync_status":"SYNCING"}]})";

  auto db = testutil::ReadWriteRead<ListResourceGroupProjectDatabaseAccountsResponse>(db_page);
  ASSERT_EQ(db.GetList().size(), 1u);
  EXPECT_EQ(db.GetList()[0].GetExternalScope(), "PDB");
  // The page gives "" as the resource status, and that is one of the known values, so an empty
  // status must not be taken for an unknown one.
  EXPECT_TRUE(db.GetList()[0].GetResourceStatus().IsValid());
  auto ad =
      testutil::ReadWriteRead<ListResourceGroupProjectActiveDirectoryAccountsResponse>(ad_page);
  ASSERT_EQ(ad.GetList().size(), 1u);
  const auto& acct = ad.GetList()[0];
  // The account settings were given as [], and the list must still count as present after being
  // written and read again.
  EXPECT_TRUE(acct.HasAccountSettingsEnabled());
  EXPECT_TRUE(acct.GetAvailabilityStatus().IsValid());
  // The page contains "SOMETHING_NEW" as the status detail. It must not fail the whole page, so
  // the account stays readable and the caller decides what to do with the unknown text.
  EXPECT_FALSE(acct.GetAccountStatusDetail().IsValid());
  EXPECT_EQ(acct.GetResourceGroup().GetId(), "");
  // A reference with an empty id is still a present reference. Presence follows the key in the
  // input and not whether the id has any content.
  EXPECT_TRUE(acct.HasResourceGroup());
  auto sa = testutil::ReadWriteRead<ListServerAccountsForProjectResponse>(servers);
  ASSERT_EQ(sa.GetList().size(), 1u);
  // The flag was given as false, so both checks are needed: the getter alone would also give false
  // had the key been lost on the way.
  EXPECT_TRUE(sa.GetList()[0].HasManaged());
  EXPECT_FALSE(sa.GetList()[0].GetManaged());

  // "items" of the details answer is one account; a list there fails.
  CheckGolden<GetServerAccountDetailsResponse>(
      {R"({"items":{"id":"sa1","managed":true}})", "", R"({"items":{"id":"sa1","managed":true}})"});
  GetServerAccountDetailsResponse details;
  EXPECT_TRUE(
      errors::Is(Unmarshal(R"({"items":[{"id":"sa1"}]})", details).error(), ErrWrongType()));
}

TEST(ResourceRotation, BulkFamiliesDifferOnlyInTheirEnumerations) {
  // The second item leaves out its resource type, which is required and so comes back as "". Its
  // missing reason is optional and stays out of the written text.
  auto rotate = CheckGolden<BulkRotateResourceResponse>(
      {R"({"items":[{"resource_id":"r1","resource_type":"server_account_password_login",)"
       R"("status":"rejected","reason":"active_checkout"},{"resource_id":"r2","status":"queued"}]})",
       "",
       R"({"items":[{"reason":"active_checkout","resource_id":"r1",)"
       R"("resource_type":"server_account_password_login","status":"rejected"},)"
       R"({"resource_id":"r2","resource_type":"","status":"queued"}]})"});
  EXPECT_TRUE(rotate.GetItems()[0].HasReason());
  EXPECT_TRUE(rotate.GetItems()[0].GetReason().IsValid());
  EXPECT_FALSE(rotate.GetItems()[1].HasReason());
  // The getter gives an empty value for a reason that was not sent, so HasReason is the way to
  // find out whether there was one.
  EXPECT_EQ(rotate.GetItems()[1].GetReason(), "");

  auto cancel = CheckGolden<BulkCancelResourceResponse>(
      {R"({"items":[{"resource_id":"r1","status":"queued","reason":"active_checkout"}]})", "",
       R"({"items":[{"reason":"active_checkout","resource_id":"r1","resource_type":"",)"
       R"("status":"queued"}]})"});
  // The same words that rotation accepts are unknown here: "active_checkout" is a valid rotation
  // reason but not a cancel reason. Both are kept as text, so mixing up the two enumerations shows
  // only in IsValid.
  EXPECT_FALSE(cancel.GetItems()[0].GetReason().IsValid());
  EXPECT_FALSE(cancel.GetItems()[0].GetStatus().IsValid());
  EXPECT_TRUE(BulkCancelResourceStatus("cancelled").IsValid());

  BulkCancelResourceResponse missing;
  // A missing required key does not fail the read. The list is then empty while its Ok flag is
  // true, so neither of them tells the caller that "items" was not sent.
  ASSERT_TRUE(Unmarshal("{}", missing));
  EXPECT_TRUE(missing.GetItems().empty());
  EXPECT_TRUE(missing.GetItemsOk().second);
  // Setting an empty list turns the null of a fresh request into [], which makes the two cases
  // different on the wire.
  EXPECT_EQ(Written(BulkRotateResourceRequest{}.SetItems({})), R"({"items":[]})");
  EXPECT_FALSE(Unmarshal(R"({"items":{}})", missing));
}

TEST(ResourceRotation, PasswordIsWrittenAsOneSealedString) {
  SetResourcePasswordRequest r;
  // The sealed password is itself JSON, but it travels as one string. Its inner quotes must
  // therefore be escaped on writing, as the expected text shows, and it must not be embedded as an
  // object.
  r.SetResourceId("r1")
      .SetResourceType(SetResourcePasswordResourceType("server_account_password_login"))
      .SetPasswordJwe(EncryptedString{R"({"protected":"eyJ","ciphertext":"c"})"});
  // This text is a known resource type for rotation and checkout but not for setting a password.
  // The request still writes it, so a caller who cares has to ask IsValid first.
  EXPECT_FALSE(r.GetResourceType().IsValid());
  EXPECT_FALSE(r.HasSyncDownstream());
  EXPECT_EQ(Written(r),
            R"({"password_jwe":"{\"protected\":\"eyJ\",\"ciphertext\":\"c\"}","resource_id":"r1",)"
            R"("resource_type":"server_account_password_login"})");
  // False must be sent once it has been set, because a key that is left out and a key that is
  // false are two different requests.
  r.SetSyncDownstream(false);
  EXPECT_TRUE(r.HasSyncDownstream());
  EXPECT_NE(Written(r).find(R"("sync_downstream":false)"), std::string::npos);
  EXPECT_TRUE(SetResourcePasswordResourceType("zdq_ad_account_password_login").IsValid());
}

TEST(CheckedOutByAdmin, DetailsOfEachKindRoundTripAndAnEmptyOneFailsToWrite) {
  const std::string text = R"({"list":[
    {"resource_id":"r1","resource_type":"database_account_password_login",
     "checkout_at":"2026-01-01T10:00:00Z","checkout_expiry_at":"2026-01-01T11:00:00Z",
     "checkin_by":"admin@acme","checkin_start_at":"2026-01-01T10:30:00Z","checkin_type":"admin",
     "resource_name":"app_rw","checkout_by_username":"alice","resource_status":"checked_out",
     "resource_details":{"_type":"database_account_password_login",
       "database_connection":{"database_connection_name":"ora","database_connection_id":"c1",
         "database_auth_type":"oracledb_basic_auth","external_scope":null},
       "database_account":{"database_account_name":"app_rw","database_account_id":"da1"}}},
    {"resource_id":"r2","resource_type":"vemo_lumidex_account_password_login",
     "checkout_at":"2026-01-01T10:00:00Z","checkout_expiry_at":"2026-01-01T11:00:00Z",
     "resource_details":{"_type":"vemo_lumidex_account_password_login","app_name":"dir","account_name":"bob"}},
    {"resource_id":"r3","resource_type":"managed_saas_app_account_password_login",
     "checkout_at":"2026-01-01T10:00:00Z","checkout_expiry_at":"2026-01-01T11:00:00Z",
     "checkin_type":"later","resource_status":"on_fire",
     "resource_details":{"_type":"managed_saas_app_account_password_login","app_name":"crm"}},
    {"resource_id":"r4","resource_type":"server_account_password_login",
     "checkout_at":"2026-01-01T10:00:00Z","checkout_expiry_at":"2026-01-01T11:00:00Z",
     "resource_details":{"_type":"server_account_password_login","hostname":"h","server_id":"s"}},
    {"resource_id":"r5","resource_type":"zdq_ad_account_password_login",
     "checkout_at":"2026-01-01T10:00:00Z","checkout_expiry_at":"2026-01-01T11:00:00Z",
     "resource_details":{"_type":"zdq_ad_account_password_login","sid":"S-1"}}]})";
  auto second = testutil::ReadWriteRead<ListAllCheckedOutResourcesByAdminResponse>(text);
  const auto& l = second.GetList();
  ASSERT_EQ(l.size(), 5u);
  // There are four labels for five items. The details of the fifth carry a "_type" without a label
  // of its own and are expected as "Unknown", and they still have to survive the round trip made
  // above.
  const char* const names[] = {"Database", "Directory", "Saas", "Server"};
  const char* const want[] = {"Database", "Directory", "Saas", "Server", "Unknown"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(testutil::Held(l[i].GetResourceDetails(), names), want[i]) << i;
  }
  EXPECT_EQ(l[0].GetCheckoutByUsername(), "alice");
  EXPECT_TRUE(l[0].GetResourceStatus().IsValid());
  // "on_fire" and "later" on the third item are outside the known values. They are kept after the
  // second reading and do not prevent the details of that item from being recognised.
  EXPECT_FALSE(l[2].GetResourceStatus().IsValid());
  EXPECT_FALSE(l[2].GetCheckinType().IsValid());

  // Only id and kind set: the four required keys; an empty details record
  // stored back is present and makes the writing fail.
  CheckedOutResourceByAdminDetails d;
  d.SetResourceId("r").SetResourceType(CheckoutResourceType("server_account_password_login"));
  EXPECT_EQ(Written(d),
            Z(R"({"checkout_at":")",
              Z(R"(","checkout_expiry_at":")",
                R"(","resource_id":"r","resource_type":"server_account_password_login"})")));
  EXPECT_FALSE(d.HasResourceDetails());
  // The getter returns an empty details record when none is set, and passing it back marks the
  // field as present. Copying a field this way without asking HasResourceDetails first turns a
  // record that could be written into one that cannot.
  d.SetResourceDetails(d.GetResourceDetails());
  EXPECT_TRUE(d.HasResourceDetails());
  EXPECT_EQ(Written(d), kNoDataWritten);
  // The failure of one item fails the writing of the whole page: the error passes up through the
  // list, and the item is not skipped.
  EXPECT_EQ(Written(ListAllCheckedOutResourcesByAdminResponse{}.SetList({d})), kNoDataWritten);

  // A wrong type inside recognised details, a list in the place of the details record and an
  // unreadable time must each fail the page, even though they sit deep inside one item.
  for (const char* bad :
       {R"({"list":[{"resource_details":{"_type":"server_account_password_login","hostname":1}}]})",
        R"({"list":[{"resource_details":[]}]})", R"({"list":[{"checkout_at":"soon"}]})"}) {
    ListAllCheckedOutResourcesByAdminResponse r;
    EXPECT_FALSE(Unmarshal(bad, r)) << bad;
  }
}

TEST(EnrollmentTokens, TheTokenMapIsNullUntilSetAndTextOnly) {
  ServerEnrollmentToken t;
  t.SetDescription("build agents");
  EXPECT_EQ(Written(t),
            Z(R"({"created_by_user":"","description":"build agents","id":"","issued_at":")",
              R"(","token":null})"));
  // The token map is required, so its flag is true even while the map is null and nothing has been
  // set.
  EXPECT_TRUE(t.GetTokenOk().second);
  // An empty map is a set value and is written as {}, so null is left to mean that no map was
  // given.
  t.SetToken(std::map<std::string, std::string>{});
  EXPECT_NE(Written(t).find(R"("token":{})"), std::string::npos);

  // The input has "team" before "secret" and the output has them the other way round, because the
  // map is ordered by key. The written text therefore does not depend on the order in which the
  // server sent the entries.
  auto read = CheckGolden<ServerEnrollmentToken>(
      {R"({"id":"t1","token":{"team":"acme","secret":"s3cr3t"},"issued_at":"2026-05-06T07:08:09Z"})",
       "",
       R"({"created_by_user":"","description":"","id":"t1","issued_at":"2026-05-06T07:08:09Z",)"
       R"("token":{"secret":"s3cr3t","team":"acme"}})"});
  EXPECT_EQ(read.GetToken().at("team"), "acme");
  // The map takes only text values: a number, a nested object and a list in place of the map are
  // each refused as a wrong type and not converted.
  for (const char* bad : {R"({"token":{"n":1}})", R"({"token":{"o":{}}})", R"({"token":[]})"}) {
    ServerEnrollmentToken e;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, e).error(), ErrWrongType())) << bad;
  }
}

TEST(ProjectRecords, TruncatedAnswersFailCleanly) {
  // The text goes through a list, a record, a null, a time and a nested list of conditions, so the
  // cuts fall inside each of these kinds of value.
  const std::string text =
      R"({"list":[{"id":"p","name":"n","team":"t","next_unix_uid":null,"deleted_at":"2026-01-01T00:00:00Z",)"
      R"("server_account_discovery_settings":{"include_conditions":[{"matcher":"EQUALS"}]}}]})";
  // n stops one short of the full size, so the complete text, which would be read without error,
  // is not tried. The first pass uses the empty text, and the longest prefix lacks just the final
  // brace.
  for (size_t n = 0; n < text.size(); ++n) {
    ListResourceGroupProjects p;
    EXPECT_FALSE(Unmarshal(text.substr(0, n), p)) << n;
    // The same prefixes are read into a page whose items have other fields. Incomplete input must
    // fail there too, although most keys of the text mean nothing to that record.
    ListAllCheckedOutResourcesByAdminResponse c;
    EXPECT_FALSE(Unmarshal(text.substr(0, n), c)) << n;
  }
}

}  // namespace
}  // namespace apiclient
