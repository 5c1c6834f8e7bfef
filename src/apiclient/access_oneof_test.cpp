// The discriminator tables of the access path's one-of records: every row
// selects its member, near misses stay whole in Unknown, and a member keeps
// the _type it was read with.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/checkout.h"
#include "apiclient/gen/privileges.h"
#include "apiclient/gen/servers.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"
#include "text/sprintf.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::Written;

constexpr const char* kLookup = "failed to unmarshal JSON into map for the discriminator lookup";

struct Row {
  const char* type;  // the _type value sent
  const char* held;  // the member it must select
};

// Reads {"_type": row.type} and checks the member and that the value written
// back starts with that same _type.
template <class T, size_t N>
void CheckRows(std::initializer_list<Row> rows, const char* const (&names)[N]) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    T v;
    ASSERT_TRUE(v.UnmarshalJSON(text::Sprintf(R"({"_type":%q})", r.type)));
    EXPECT_EQ(Held(v, names), r.held);
    EXPECT_TRUE(Written(v).starts_with(text::Sprintf(R"({"_type":%q)", r.type))) << Written(v);
  }
}

constexpr const char* kDetails[] = {
    "UserAccessMethodActiveDirectoryAccountDetails", "UserAccessMethodDatabaseAccountDetails",
    "UserAccessMethodSecretDetails", "UserAccessMethodServerDetails",
    "UserAccessMethodServiceAccountDetails"};

TEST(UserAccessMethodDetails, EveryRowOfTheTableSelectsItsMember) {
  const char* ad = kDetails[0];
  const char* db = kDetails[1];
  const char* secret = kDetails[2];
  const char* server = kDetails[3];
  const char* service = kDetails[4];
  CheckRows<UserAccessMethodDetails>(
      {
          {"UserAccessMethodActiveDirectoryAccountDetails", ad},
          {"UserAccessMethodDatabaseAccountDetails", db},
          {"UserAccessMethodSecretDetails", secret},
          {"UserAccessMethodServerDetails", server},
          {"UserAccessMethodServiceAccountDetails", service},
          {"active_directory_account", ad},
          {"ad_password", server},
          {"ad_passwordless", server},
          {"brokered_rdp", server},
          {"database_account", db},
          {"encrypted_ad_rdp_password", server},
          {"encrypted_ad_rdp_password_with_admin", server},
          {"encrypted_ad_rdp_password_with_remote_access", server},
          {"encrypted_ad_ssh_password", server},
          {"encrypted_rdp_password", server},
          {"encrypted_ssh_password", server},
          {"principal_account_rdp", server},
          {"principal_account_rdp_with_admin", server},
          {"principal_account_ssh", server},
          {"principal_account_ssh_with_admin", server},
          {"principal_account_ssh_with_sudo", server},
          {"secret", secret},
          {"service_account", service},
          {"unknown", server},  // an ordinary value: not the Unknown member
          {"unmanaged_rdp", server},
          // Near misses: letter case, the credential kinds' hyphens, a prefix.
          {"SECRET", "Unknown"},
          {"Secret", "Unknown"},
          {"encrypted-ssh-password", "Unknown"},
          {"userAccessMethodServerDetails", "Unknown"},
          {"unknown ", "Unknown"},
          {"", "Unknown"},
      },
      kDetails);
}

TEST(UserAccessMethodDetails, GoldenCases) {
  const Golden cases[] = {
      // Only the server details are filled; keys they lack are dropped.
      {R"({"_type":"ad_password","server_id":"s1","account_id":"a","extra":1})", "",
       R"({"_type":"ad_password","server_id":"s1"})"},
      // A required list never sent is written as null, an empty one as [].
      {R"({"_type":"active_directory_account","account_id":"a1"})", "",
       R"({"_type":"active_directory_account","account_id":"a1","privileges":null})"},
      {R"({"_type":"service_account","privileges":[]})", "",
       R"({"_type":"service_account","account_id":"","privileges":[]})"},
      // No text _type: the whole object, keys sorted, integers exact.
      {R"({"secret_id":"x","n":9007199254740993})", "",
       R"({"n":9007199254740993,"secret_id":"x"})"},
      {R"({"_type":null,"a":1})", "", R"({"_type":null,"a":1})"},
      {R"({"_type":5})", "", R"({"_type":5})"},
      {R"({"_type":true})", "", R"({"_type":true})"},
      {R"({"_type":["secret"]})", "", R"({"_type":["secret"]})"},
      {"{}", "", "{}"},
      // Null sets nothing and is no error; there is then nothing to write.
      {"null", "", testutil::kNoDataWritten},
      {"[]", kLookup, testutil::kNoDataWritten},
      {R"("secret")", kLookup, testutil::kNoDataWritten},
      {"7", kLookup, testutil::kNoDataWritten},
      // The selected member fails to read: its message with the cause.
      {R"({"_type":"active_directory_account","privileges":{}})",
       "failed to unmarshal UserAccessMethodDetails as "
       "UserAccessMethodActiveDirectoryAccountDetails: json: cannot unmarshal object into field "
       "UserAccessMethodActiveDirectoryAccountDetails.privileges of type *",
       testutil::kNoDataWritten},
      {R"({"_type":"database_account","account_id":1})",
       "failed to unmarshal UserAccessMethodDetails as UserAccessMethodDatabaseAccountDetails: *",
       testutil::kNoDataWritten},
      {R"({"_type":"secret","path":[{"id":2}]})",
       "failed to unmarshal UserAccessMethodDetails as UserAccessMethodSecretDetails: *",
       testutil::kNoDataWritten},
      {R"({"_type":"unknown","brokered":"yes"})",
       "failed to unmarshal UserAccessMethodDetails as UserAccessMethodServerDetails: *",
       testutil::kNoDataWritten},
      {R"({"_type":"service_account","privileges":[{"privilege_value":[]}]})",
       "failed to unmarshal UserAccessMethodDetails as UserAccessMethodServiceAccountDetails: "
       "failed to unmarshal JSON into map for the discriminator lookup",
       testutil::kNoDataWritten},
  };
  for (const Golden& g : cases) CheckGolden<UserAccessMethodDetails>(g);
}

TEST(UserAccessMethodDetails, WritesTheFirstSetMemberAndReportsIt) {
  UserAccessMethodDetails d;
  d.UserAccessMethodServiceAccountDetails.emplace().SetAccountId("sa");
  d.UserAccessMethodServerDetails.emplace().SetServerId("srv");
  d.UserAccessMethodSecretDetails.emplace().SetSecretId("sec");
  d.Unknown = AnyMap{};
  EXPECT_EQ(Held(d, kDetails), "UserAccessMethodSecretDetails+Unknown");
  // Built in memory without SetType: no _type, so it reads back as Unknown.
  std::string out = Written(d);
  EXPECT_EQ(out, R"({"secret_id":"sec"})");
  UserAccessMethodDetails again;
  ASSERT_TRUE(again.UnmarshalJSON(out));
  EXPECT_EQ(Held(again, kDetails), "Unknown");

  d.UserAccessMethodSecretDetails.reset();
  d.UserAccessMethodActiveDirectoryAccountDetails.emplace().SetType("active_directory_account");
  EXPECT_EQ(Written(d),
            R"({"_type":"active_directory_account","account_id":"","privileges":null})");
}

TEST(UserAccessMethodDetails, AFailedMemberIsClearedAndOthersAreKept) {
  UserAccessMethodDetails d;
  ASSERT_TRUE(d.UnmarshalJSON(R"({"_type":"secret","secret_id":"s"})"));
  ASSERT_TRUE(d.UnmarshalJSON(R"({"_type":"ad_password","server_id":"a"})"));
  EXPECT_FALSE(d.UnmarshalJSON(R"({"_type":"ad_password","server_id":3})").has_value());
  EXPECT_FALSE(d.UserAccessMethodServerDetails.has_value());
  ASSERT_TRUE(d.UserAccessMethodSecretDetails.has_value());
  EXPECT_EQ(d.UserAccessMethodSecretDetails->GetSecretId(), "s");
  // A failed lookup leaves the record as it was.
  EXPECT_EQ(ErrorText(d.UnmarshalJSON("[")), kLookup);
  EXPECT_EQ(Held(d, kDetails), "UserAccessMethodSecretDetails");
}

constexpr const char* kRdp = "SecurityPolicyPasswordCheckoutRDPPrivilege";
constexpr const char* kSsh = "SecurityPolicyPasswordCheckoutSSHPrivilege";
constexpr const char* kReveal = "SecurityPolicyRevealPasswordPrivilege";
constexpr const char* kRotate = "SecurityPolicyRotatePasswordPrivilege";
constexpr const char* kSync = "SecurityPolicySyncPasswordPrivilege";
constexpr const char* kUpdate = "SecurityPolicyUpdatePasswordPrivilege";

TEST(PrivilegeValues, RecordNamesThenKindsSelectTheVariant) {
  const std::initializer_list<Row> four = {
      {kRdp, kRdp},
      {kSsh, kSsh},
      {kReveal, kReveal},
      {kRotate, kRotate},
      {"password_checkout_rdp", kRdp},
      {"password_checkout_ssh", kSsh},
      {"reveal_password", kReveal},
      {"rotate_password", kRotate},
      {"sync_password", "Unknown"},
      {"update_password", "Unknown"},
      {"Reveal_password", "Unknown"},
      {"secret", "Unknown"},
  };
  constexpr const char* four_names[] = {kRdp, kSsh, kReveal, kRotate};
  CheckRows<ActiveDirectoryAccountPrivilegeContainerPrivilegeValue>(four, four_names);
  CheckRows<ManagedServerAccountPrivilegeContainerPrivilegeValue>(four, four_names);

  constexpr const char* db_names[] = {kReveal};
  CheckRows<DatabaseAccountPrivilegeContainerPrivilegeValue>(
      {{kReveal, kReveal}, {"reveal_password", kReveal}, {"rotate_password", "Unknown"}}, db_names);

  constexpr const char* service_names[] = {kReveal, kSync, kUpdate};
  CheckRows<ServiceAccountPrivilegeContainerPrivilegeValue>(
      {
          {kReveal, kReveal},
          {kSync, kSync},
          {kUpdate, kUpdate},
          {"reveal_password", kReveal},
          {"sync_password", kSync},
          {"update_password", kUpdate},
          // Listed by the service-account kinds, but there is no such variant.
          {"rotate_password", "Unknown"},
          {kRotate, "Unknown"},
      },
      service_names);
}

TEST(PrivilegeValues, GoldenCases) {
  const Golden cases[] = {
      // The record keeps the text that selected it; unknown keys are dropped.
      {R"({"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":true,"x":1})", "",
       R"({"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":true})"},
      {R"({"_type":"reveal_password"})", "",
       R"({"_type":"reveal_password","reveal_password":false})"},
      {R"({"reveal_password":true})", "", R"({"reveal_password":true})"},
      {R"({"_type":5})", "", R"({"_type":5})"},
      {"{}", "", "{}"},
      {"[]", kLookup, testutil::kNoDataWritten},
      {R"("reveal_password")", kLookup, testutil::kNoDataWritten},
      {R"({"_type":"reveal_password","reveal_password":"yes"})",
       "failed to unmarshal DatabaseAccountPrivilegeContainerPrivilegeValue as "
       "SecurityPolicyRevealPasswordPrivilege: json: cannot unmarshal string into field "
       "SecurityPolicyRevealPasswordPrivilege.reveal_password of type bool",
       testutil::kNoDataWritten},
  };
  for (const Golden& g : cases) CheckGolden<DatabaseAccountPrivilegeContainerPrivilegeValue>(g);

  const Golden service[] = {
      // Written back as it came.
      {R"({"_type":"rotate_password","rotate_password":true})", "",
       R"({"_type":"rotate_password","rotate_password":true})"},
      {R"({"_type":"sync_password","sync_password":1})",
       "failed to unmarshal ServiceAccountPrivilegeContainerPrivilegeValue as "
       "SecurityPolicySyncPasswordPrivilege: *",
       testutil::kNoDataWritten},
  };
  for (const Golden& g : service) CheckGolden<ServiceAccountPrivilegeContainerPrivilegeValue>(g);

  const Golden managed[] = {
      {R"({"_type":"password_checkout_rdp","password_checkout_rdp":"no"})",
       "failed to unmarshal ManagedServerAccountPrivilegeContainerPrivilegeValue as "
       "SecurityPolicyPasswordCheckoutRDPPrivilege: *",
       testutil::kNoDataWritten},
      {R"({"_type":"rotate_password","rotate_password":null})", "",
       R"({"_type":"rotate_password","rotate_password":false})"},
  };
  for (const Golden& g : managed)
    CheckGolden<ManagedServerAccountPrivilegeContainerPrivilegeValue>(g);

  const Golden ad[] = {
      {R"({"_type":"SecurityPolicyPasswordCheckoutSSHPrivilege","password_checkout_ssh":[]})",
       "failed to unmarshal ActiveDirectoryAccountPrivilegeContainerPrivilegeValue as "
       "SecurityPolicyPasswordCheckoutSSHPrivilege: *",
       testutil::kNoDataWritten},
  };
  for (const Golden& g : ad) CheckGolden<ActiveDirectoryAccountPrivilegeContainerPrivilegeValue>(g);
}

TEST(PrivilegeContainers, KindAndValueAreIndependentAndOptional) {
  const Golden cases[] = {
      {"{}", "", "{}"},
      {R"({"privilege_type":null,"privilege_value":null})", "", "{}"},
      // Neither checks the other; any kind text is kept.
      {R"({"privilege_type":"rotate_password","privilege_value":{"_type":"sync_password"}})", "",
       R"({"privilege_type":"rotate_password","privilege_value":{"_type":"sync_password","sync_password":false}})"},
      {R"({"privilege_type":"ROTATE"})", "", R"({"privilege_type":"ROTATE"})"},
      // A failed value or kind fails the container; the caller drops it.
      {R"({"privilege_value":"x"})", kLookup, testutil::kNoDataWritten},
      {R"({"privilege_type":1})",
       "json: cannot unmarshal number 1 into field ServiceAccountPrivilegeContainer.privilege_type "
       "of type *",
       R"({"privilege_type":""})"},
  };
  for (const Golden& g : cases) CheckGolden<ServiceAccountPrivilegeContainer>(g);

  ServiceAccountPrivilegeContainer c;
  EXPECT_EQ(c.GetPrivilegeType(), "");
  EXPECT_EQ(Held(c.GetPrivilegeValue(), {kReveal, kSync, kUpdate}), "");
  c.SetPrivilegeValue(ServiceAccountPrivilegeContainerPrivilegeValue{});
  EXPECT_EQ(Written(c), testutil::kNoDataWritten);
}

constexpr const char* kInstance[] = {"Aws", "Gce"};

TEST(ServerInstanceDetails, OnlyTheMappingValuesSelectAVariant) {
  CheckRows<ServerInstanceDetails>({{"aws", "Aws"},
                                    {"gce", "Gce"},
                                    {"Aws", "Unknown"},
                                    {"Gce", "Unknown"},
                                    {"AWS", "Unknown"},
                                    {"azure", "Unknown"}},
                                   kInstance);
  const Golden cases[] = {
      {R"({"_type":"aws","account_id":"1","networks":[{"mac":"m"}],"zone":"z"})", "",
       R"({"_type":"aws","account_id":"1","availability_zone":"","instance_id":"","networks":[{"mac":"m"}]})"},
      {R"({"_type":"gce","zone_id":"z"})", "",
       R"({"_type":"gce","instance_id":"","project_id":"","zone_id":"z"})"},
      // Kept whole, integers exact, other numbers as doubles.
      {R"({"_type":7,"big":-9223372036854775808,"f":1.5e300})", "",
       R"({"_type":7,"big":-9223372036854775808,"f":1.5e+300})"},
      {R"({"vm":"x"})", "", R"({"vm":"x"})"},
      {R"({"_type":"aws","account_id":5})",
       "failed to unmarshal ServerInstanceDetails as Aws: json: cannot unmarshal number 5 into "
       "field Aws.account_id of type string",
       testutil::kNoDataWritten},
      {R"({"_type":"gce","instance_id":{}})", "failed to unmarshal ServerInstanceDetails as Gce: *",
       testutil::kNoDataWritten},
      {"[1]", kLookup, testutil::kNoDataWritten},
      {R"("aws")", kLookup, testutil::kNoDataWritten},
  };
  for (const Golden& g : cases) CheckGolden<ServerInstanceDetails>(g);

  ServerInstanceDetails both;
  both.Gce.emplace().SetType("gce");
  both.Aws.emplace();
  EXPECT_EQ(Held(both, kInstance), "Aws");
  // Aws built without a type is written without _type and reads back as Unknown.
  ServerInstanceDetails back;
  ASSERT_TRUE(back.UnmarshalJSON(Written(both)));
  EXPECT_EQ(Held(back, kInstance), "Unknown");
}

constexpr const char* kCheckedOut[] = {
    "DatabaseAccountCheckedOutResourceDetails", "VemoLumidexAccountCheckedOutResourceDetails",
    "SaasAppAccountCheckedOutResourceDetails", "ServerAccountCheckedOutResourceDetails"};

TEST(CheckedOutResourceDetails, EveryRowOfTheTableSelectsItsMember) {
  const char* db = kCheckedOut[0];
  const char* vemo = kCheckedOut[1];
  const char* saas = kCheckedOut[2];
  const char* server = kCheckedOut[3];
  CheckRows<CheckedOutResourceByUserDetailsResourceDetails>(
      {
          {db, db},
          {vemo, vemo},
          {saas, saas},
          {server, server},
          {"database_account_password_login", db},
          {"managed_saas_app_account_password_login", saas},
          {"vemo_lumidex_account_password_login", vemo},
          {"server_account_password_login", server},
          // A checkout kind without a variant, and a capitalised value.
          {"zdq_ad_account_password_login", "Unknown"},
          {"Server_account_password_login", "Unknown"},
      },
      kCheckedOut);

  const Golden cases[] = {
      {R"({"_type":"server_account_password_login","hostname":"h","server_id":"s"})", "",
       R"({"_type":"server_account_password_login","hostname":"h","server_id":"s"})"},
      {R"({"_type":"ServerAccountCheckedOutResourceDetails"})", "",
       R"({"_type":"ServerAccountCheckedOutResourceDetails","hostname":"","server_id":""})"},
      {R"({"_type":"database_account_password_login","database_connection":{"external_scope":null},"database_account":{}})",
       "",
       R"({"_type":"database_account_password_login","database_account":{},"database_connection":{"external_scope":null}})"},
      {R"({"_type":"zdq_ad_account_password_login","app_name":"a","account_name":"b"})", "",
       R"({"_type":"zdq_ad_account_password_login","account_name":"b","app_name":"a"})"},
      {R"({"_type":"server_account_password_login","hostname":5})",
       "failed to unmarshal CheckedOutResourceByUserDetailsResourceDetails as "
       "ServerAccountCheckedOutResourceDetails: *",
       testutil::kNoDataWritten},
      {R"({"_type":"vemo_lumidex_account_password_login","app_name":false})",
       "failed to unmarshal CheckedOutResourceByUserDetailsResourceDetails as "
       "VemoLumidexAccountCheckedOutResourceDetails: *",
       testutil::kNoDataWritten},
      {R"({"_type":"managed_saas_app_account_password_login","account_name":[]})",
       "failed to unmarshal CheckedOutResourceByUserDetailsResourceDetails as "
       "SaasAppAccountCheckedOutResourceDetails: *",
       testutil::kNoDataWritten},
      {R"({"_type":"database_account_password_login","database_account":[]})",
       "failed to unmarshal CheckedOutResourceByUserDetailsResourceDetails as "
       "DatabaseAccountCheckedOutResourceDetails: *",
       testutil::kNoDataWritten},
      {"{}", "", "{}"},
      {"[]", kLookup, testutil::kNoDataWritten},
  };
  for (const Golden& g : cases) CheckGolden<CheckedOutResourceByUserDetailsResourceDetails>(g);
}

TEST(CheckedOutResourceDetails, SameFieldsDifferentVariants) {
  CheckedOutResourceByUserDetailsResourceDetails saas, vemo;
  ASSERT_TRUE(saas.UnmarshalJSON(
      R"({"_type":"managed_saas_app_account_password_login","app_name":"a","account_name":"b"})"));
  ASSERT_TRUE(vemo.UnmarshalJSON(
      R"({"_type":"vemo_lumidex_account_password_login","app_name":"a","account_name":"b"})"));
  EXPECT_EQ(Held(saas, kCheckedOut), "SaasAppAccountCheckedOutResourceDetails");
  EXPECT_EQ(Held(vemo, kCheckedOut), "VemoLumidexAccountCheckedOutResourceDetails");
  EXPECT_EQ(vemo.VemoLumidexAccountCheckedOutResourceDetails->GetAppName(), "a");
}

}  // namespace
}  // namespace apiclient
