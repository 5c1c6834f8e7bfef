// Database accounts: their rules (not the connection rules), the account
// records with their flat password-change and checkout details, the end
// user's single and list views, and the credential reveal. Presence on
// writing, keys that the narrower twins drop, and bad input.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/database_accounts.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::kZeroTime;
using testutil::Written;

// A rule answer may lack any of its keys, and what was absent stays absent when written. A rule
// request writes its keys even when nothing was set.
TEST(DatabaseAccountRules, AnswersAreOptionalRequestsRequired) {
  // The three parts are the input, the expected error, empty for none, and the text expected when
  // the value is written again. The decoded value is returned for further checks.
  auto empty = CheckGolden<DatabaseAccountRuleResponse>({"{}", "", "{}"});
  EXPECT_FALSE(empty.HasId() || empty.HasRuleName() || empty.HasConditions() ||
               empty.HasPriority() || empty.HasResourceGroup() || empty.HasProject());
  // A getter on an absent field gives the zero value and not an error. Callers who must tell a
  // priority of 0 from no priority have to ask HasPriority().
  EXPECT_EQ(empty.GetPriority(), 0);
  // The same holds one level down: an absent nested record reads as a default one, so getters can
  // be chained without a check in between.
  EXPECT_EQ(empty.GetResourceGroup().GetId(), "");

  // The rows separate empty from null: an empty conditions array and a zero priority are kept,
  // while a null key is dropped. In the overflow row, id comes after the bad priority and is still
  // read, so an error does not stop the rest. The failed field itself stays present with its zero
  // value, as 0 or as an empty list.
  const Golden cases[] = {
      {R"({"priority":0,"conditions":[],"resource_group":null,"project":{"id":"p"}})", "",
       R"({"conditions":[],"priority":0,"project":{"id":"p"}})"},
      {R"({"conditions":null,"id":"r"})", "", R"({"id":"r"})"},
      // A filter has no "resource_type"; "DOES_NOT_CONTAIN" is an operator here.
      {R"({"conditions":[{"resource_type":"role","field":"entitlement_name",)"
       R"("operator":"DOES_NOT_CONTAIN","value":"x"}]})",
       "",
       R"({"conditions":[{"field":"entitlement_name","operator":"DOES_NOT_CONTAIN","value":"x"}]})"},
      {R"({"priority":2147483648,"id":"r"})",
       "json: cannot unmarshal number 2147483648 into field DatabaseAccountRuleResponse.priority "
       "of type int32",
       R"({"id":"r","priority":0})"},
      {R"({"conditions":{}})",
       "json: cannot unmarshal object into field DatabaseAccountRuleResponse.conditions of type "
       "list",
       R"({"conditions":[]})"},
  };
  for (const Golden& g : cases) CheckGolden<DatabaseAccountRuleResponse>(g);

  DatabaseAccountRuleFilter f;
  // An enum value outside its table does not make decoding fail. The string is stored as it came,
  // and IsValid() is a separate question.
  ASSERT_TRUE(Unmarshal(R"({"field":"entitlement_name","operator":"DOES_NOT_CONTAIN"})", f));
  EXPECT_TRUE(f.GetOperator().IsValid());
  // The connection rules in the operation tests use entitlement_name as a field; the account rule
  // filter does not count it as one of its own.
  EXPECT_FALSE(f.GetField().IsValid());
  EXPECT_TRUE(DatabaseAccountRuleFilterField("account_name").IsValid());
  // Pins the position in the table as well as the value, so inserting an operator before the fifth
  // entry breaks this line.
  EXPECT_EQ(AllowedDatabaseAccountRuleFilterOperatorEnumValues[4], "DOES_NOT_CONTAIN");

  // Required keys are written although none was set: the list as null, the two references with an
  // empty id and the name as an empty string.
  EXPECT_EQ(Written(DatabaseAccountRuleRequest{}),
            R"({"conditions":null,"project":{"id":""},"resource_group":{"id":""},"rule_name":""})");
  // The second value tells whether the field counts as present. For a required field it is true
  // even on a fresh request, where the list is still null, so it does not prove that a caller set
  // it.
  EXPECT_TRUE(DatabaseAccountRuleRequest{}.GetConditionsOk().second);
  // A list that was not set is written as null, and one set to empty as an array with nothing in
  // it. The two must stay apart on the wire.
  EXPECT_EQ(Written(ReorderDatabaseAccountRulesRequest{}), R"({"requests":null})");
  EXPECT_EQ(Written(ReorderDatabaseAccountRulesRequest{}.SetRequests({})), R"({"requests":[]})");
  testutil::CheckOptionalListPages<ListDatabaseAccountRulesResponse>();
}

TEST(DatabaseAccounts, OnlyTheSixRequiredKeysComeBackWhenOnlyTheyWereSent) {
  // The same text serves as input and as expected output. The second time has half a second and an
  // offset of +01:00, so a writer that converted to UTC or cut the fraction would fail.
  const std::string six =
      std::string(R"({"account_name":"app","created_at":"2026-01-02T03:04:05Z",)") +
      R"("id":"a1","project":{"id":"p"},"resource_group":{"id":"rg"},)" +
      R"("updated_at":"2026-01-02T03:04:06.5+01:00"})";
  auto d =
      CheckGolden<DatabaseAccountWithPasswordAndCheckoutDetails>({six.c_str(), "", six.c_str()});
  // The optional fields must not appear just because the record was read. A default that counted
  // as present would add keys to the written text.
  EXPECT_FALSE(d.HasPort() || d.HasHost() || d.HasResourceStatus() || d.HasInstanceName() ||
               d.HasPasswordChangeSuccessCount() || d.HasDatabaseConnection());
  EXPECT_EQ(d.GetPort(), 0);
  EXPECT_EQ(d.GetPasswordChangeErrorCount(), 0);

  // Required times have no absent form, so a fresh record writes the zero time for created_at and
  // updated_at.
  const std::string fresh = std::string(R"({"account_name":"","created_at":")") + kZeroTime +
                            R"(","id":"","project":{"id":""},"resource_group":{"id":""},)" +
                            R"("updated_at":")" + kZeroTime + "\"}";
  EXPECT_EQ(Written(DatabaseAccountWithPasswordAndCheckoutDetails{}), fresh);
  // The plain account response writes the same text as the detailed one, so the details that the
  // larger record adds must be optional.
  EXPECT_EQ(Written(DatabaseAccountResponse{}), fresh);
}

TEST(DatabaseAccounts, EveryOptionalFieldIsWrittenOnceSetNeverAsNull) {
  // Several values are deliberately zero or empty: host, port, resource_status and two of the
  // error counts. They are present in the input and must survive being written, which a writer
  // that skips empty values would get wrong.
  const std::string full =
      R"({"account_name":"a","account_status_detail":"ROTATING_SOMEDAY",)"
      R"("brought_under_management_at":"2026-01-01T00:00:00Z","checkout_expiry_at":"2026-01-02T00:00:00Z",)"
      R"("container_database":"CDB1","created_at":"2026-01-01T00:00:00Z",)"
      R"("database_connection":{"id":"c","name":"orders"},"database_connection_auth_type":"db2",)"
      R"("host":"","id":"i","instance_name":"in","last_checked_out_by":"u",)"
      R"("last_password_change_error_metadata":"m","last_password_change_error_report_timestamp":"2026-01-01T00:00:00Z",)"
      R"("last_password_change_error_system_timestamp":"2026-01-01T00:00:00Z",)"
      R"("last_password_change_error_type":"t","last_password_change_success_report_timestamp":"2026-01-01T00:00:00Z",)"
      R"("last_password_change_system_timestamp":"2026-01-01T00:00:00Z",)"
      R"("next_scheduled_password_rotation":"2026-02-01T00:00:00Z",)"
      R"("next_scheduled_password_rotation_reason":"policy","password_change_error_count":0,)"
      R"("password_change_error_count_since_last_success":0,"password_change_success_count":12,)"
      R"("port":0,"project":{"id":"p"},"resource_group":{"id":"r"},"resource_status":"",)"
      R"("service_name":"s","updated_at":"2026-01-01T00:00:00Z"})";
  // Goes through reading, writing and reading again, then returns the value for the checks below.
  auto d = testutil::ReadWriteRead<DatabaseAccountWithPasswordAndCheckoutDetails>(full);
  EXPECT_TRUE(d.HasResourceStatus());
  EXPECT_TRUE(d.GetResourceStatus().IsValid());  // the empty lease state
  // Neither this status nor the db2 type further down is in its table. Both are carried through
  // the round trip unchanged, so a newer value from the service is not lost.
  EXPECT_FALSE(d.GetAccountStatusDetail().IsValid());
  EXPECT_FALSE(d.GetDatabaseConnectionAuthType().IsValid());
  // Port 0 and the empty host were in the input, so both count as present.
  EXPECT_TRUE(d.HasPort());
  EXPECT_TRUE(d.HasHost());

  // Null under an optional key is absent; under a required one, the zero value.
  CheckGolden<DatabaseAccountWithPasswordAndCheckoutDetails>(
      {R"({"port":null,"host":null,"id":null,"resource_group":null,"external_scope":"CDB"})", "",
       (std::string(R"({"account_name":"","created_at":")") + kZeroTime +
        R"(","id":"","project":{"id":""},"resource_group":{"id":""},"updated_at":")" + kZeroTime +
        "\"}")
           .c_str()});
  // A star stands for text that is not compared in full: alone it accepts anything, at the end of
  // a message it leaves the rest open. The row with 5432.0 shows that an integer field refuses a
  // number written with a fraction, even when its value is whole; the row with "3" shows that
  // digits in a string are not converted.
  const Golden failing[] = {
      {R"({"port":2147483648})",
       "json: cannot unmarshal number 2147483648 into field "
       "DatabaseAccountWithPasswordAndCheckoutDetails.port of type int32",
       "*"},
      {R"({"port":5432.0})", "json: cannot unmarshal number*", "*"},
      {R"({"password_change_success_count":"3"})", "json: cannot unmarshal string*", "*"},
      {R"({"checkout_expiry_at":"tomorrow"})", "*", "*"},
      {R"({"database_connection":"c"})",
       "json: cannot unmarshal string into field "
       "DatabaseAccountWithPasswordAndCheckoutDetails."
       "database_connection of type NamedObject",
       "*"},
      {R"({"resource_status":1})", "json: cannot unmarshal number 1*", "*"},
  };
  for (const Golden& g : failing) {
    testutil::CheckFailing<DatabaseAccountWithPasswordAndCheckoutDetails>(g);
  }
  testutil::CheckOptionalListPages<ListDatabaseAccountsResponse,
                                   ListDatabaseAccountCredentialVersionsResponse>();
}

// The single view and the list item look alike but are different types with different fields. The
// same JSON is read through both to show which keys the list form loses.
TEST(DatabaseAccountEndUser, TheSingleViewKeepsWhatTheListItemDrops) {
  auto none = CheckGolden<DatabaseAccountEndUser>(
      {R"({"service_name":"s"})", "", R"({"service_name":"s"})"});
  EXPECT_FALSE(none.HasAccount() || none.HasDatabaseConnection() || none.HasCheckoutDetails() ||
               none.HasRotation());
  // Reads through a record that is absent: the getter supplies a default one, whose flag is false.
  // This does not tell whether checkout details were sent.
  EXPECT_FALSE(none.GetCheckoutDetails().GetCheckoutEnabled());

  // Holds the keys of both views together with values that are easy to lose, such as a success
  // count of 0 and an availability status outside the table.
  const std::string single =
      R"({"account":{"account_name":"a","account_status_detail":"VAULTED",)"
      R"("availability_status":"maybe","brought_under_management_at":"2026-01-01T00:00:00Z",)"
      R"("id":"i"},"checkout_details":{"checkout_enabled":true,)"
      R"("current_user_checkout_expires_at":"2026-01-01T01:00:00Z","last_checked_out_by":"u"},)"
      R"("container_database":"c","database_connection":{"name":"orders"},)"
      R"("rotation":{"password_change_success_count":0},"service_name":"s"})";
  auto v = testutil::ReadWriteRead<DatabaseAccountEndUser>(single);
  EXPECT_FALSE(v.GetAccount().GetAvailabilityStatus().IsValid());
  // A count of zero inside the nested record comes through the round trip, not only one at the top
  // level.
  EXPECT_EQ(v.GetRotation().GetPasswordChangeSuccessCount(), 0);

  // Required keys of the nested records are written even when they were missing.
  CheckGolden<DatabaseAccountEndUser>(
      {R"({"checkout_details":{},"database_connection":{}})", "",
       R"({"checkout_details":{"checkout_enabled":false},"database_connection":{"name":""}})"});

  // A list item drops the single view's extra keys, at every level.
  ListDatabaseAccountsEndUserResponse list;
  // Wraps the text of the single view in a list, so that any difference in the output comes from
  // the types and not from the input.
  ASSERT_TRUE(Unmarshal(R"({"list":[)" + single + "]}", list));
  ASSERT_EQ(list.GetList().size(), 1u);
  // Gone are brought_under_management_at from the account, last_checked_out_by from the checkout
  // details, and the whole database_connection and rotation records. Code that needs one of these
  // has to read the single account.
  EXPECT_EQ(
      Written(list),
      R"({"list":[{"account":{"account_name":"a","account_status_detail":"VAULTED",)"
      R"("availability_status":"maybe","id":"i"},"checkout_details":{"checkout_enabled":true,)"
      R"("current_user_checkout_expires_at":"2026-01-01T01:00:00Z"},"container_database":"c",)"
      R"("service_name":"s"}]})");
  EXPECT_EQ(Written(DatabaseAccountEndUserList{}), "{}");
  EXPECT_EQ(Written(DatabaseAccountEndUserListAccount{}), "{}");
  // Unlike the two records above, this one has a required key, so a fresh value is not an empty
  // object.
  EXPECT_EQ(Written(DatabaseAccountCheckoutDetailsList{}), R"({"checkout_enabled":false})");
  testutil::CheckOptionalListPages<ListDatabaseAccountsEndUserResponse>();

  DatabaseAccountEndUser bad;
  // The error names the record that directly holds the field, DatabaseAccountCheckoutDetails, and
  // not the outer one that was passed in.
  EXPECT_EQ(ErrorText(Unmarshal(R"({"checkout_details":{"checkout_enabled":"yes"}})", bad)),
            "json: cannot unmarshal string into field DatabaseAccountCheckoutDetails."
            "checkout_enabled of type bool");
}

// Both parts of the reveal request are required, so a default request is still a complete JSON
// object. The answer's fields, in contrast, are optional.
TEST(DatabaseAccountReveal, TheRequestAlwaysWritesBothKeys) {
  const std::string fresh = Written(DatabaseAccountRevealCredentialsRequest{});
  // The sixteen characters include the closing brace of the key, so an unset public key is written
  // as an empty object with no members.
  EXPECT_EQ(fresh.substr(0, 16), R"({"public_key":{})");
  EXPECT_NE(fresh.find(R"("user_access_method":{)"), std::string::npos);
  EXPECT_NE(fresh.find(R"("rule_ids":null)"), std::string::npos);
  // Setting a default access method gives the same text as not setting one: for a required field
  // the writer makes no difference between the two.
  EXPECT_EQ(fresh, Written(DatabaseAccountRevealCredentialsRequest{}.SetUserAccessMethod(
                       UserAccessMethodWithRuleIds{})));

  // The unknown key extra is dropped without an error, and port 0 is kept because it was in the
  // input.
  auto r = CheckGolden<DatabaseAccountRevealCredentialsResponse>(
      {R"({"port":0,"password_jwe":"eyJ.x.y","extra":true})", "",
       R"({"password_jwe":"eyJ.x.y","port":0})"});
  EXPECT_TRUE(r.HasPort());
  EXPECT_FALSE(r.HasHost());
  auto none = CheckGolden<DatabaseAccountRevealCredentialsResponse>({"{}", "", "{}"});
  EXPECT_FALSE(none.HasPasswordJwe());
  EXPECT_EQ(none.GetPasswordJwe(), "");
  // The password must be a string in compact form. An object in its place is refused, but the
  // field still counts as present and is written as an empty string, so its presence alone does
  // not mean that a password was read.
  CheckGolden<DatabaseAccountRevealCredentialsResponse>(
      {R"({"password_jwe":{"Payload":"x"}})",
       "json: cannot unmarshal object into field "
       "DatabaseAccountRevealCredentialsResponse.password_jwe of type string",
       R"({"password_jwe":""})"});
  testutil::CheckOptionalListPages<ListUAMForDatabaseAccountResponse>();
}

}  // namespace
}  // namespace apiclient
