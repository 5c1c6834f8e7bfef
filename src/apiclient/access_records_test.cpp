// Presence of the access path's plain records: which keys are always
// written, which only when present, how null and absent differ, and the
// constructors the client builds its requests with.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/access_requests.h"
#include "apiclient/gen/checkout.h"
#include "apiclient/gen/jwk.h"
#include "apiclient/gen/privileges.h"
#include "apiclient/gen/resolution.h"
#include "apiclient/gen/servers.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::Written;

// A Golden row holds the input text, the expected error with "" for success, and the text written
// back from the record. The empty object in the first row shows seven required keys, each written
// with its zero value. Keys come out in byte order whatever order they were read in.
TEST(UserAccessMethod, RequiredKeysAlwaysOptionalOnesWhenPresent) {
  const Golden cases[] = {
      {"{}", "",
       R"({"access_credential":"","brokered":false,"identity":"","resource_status":"",)"
       R"("server_host_name":"","sudo_display_name":"","user_access_type":""})"},
      // Present empty lists stay present; null or absent lists are left out.
      {R"({"conditionals":[],"rule_ids":[],"sudo_command_bundles":[],"identity":"a"})", "",
       R"({"access_credential":"","brokered":false,"conditionals":[],"identity":"a",)"
       R"("resource_status":"","rule_ids":[],"server_host_name":"","sudo_command_bundles":[],)"
       R"("sudo_display_name":"","user_access_type":""})"},
      {R"({"conditionals":null,"rule_ids":null,"details":null,"checkout_requirements":null})", "",
       R"({"access_credential":"","brokered":false,"identity":"","resource_status":"",)"
       R"("server_host_name":"","sudo_display_name":"","user_access_type":""})"},
      // Any credential kind text is carried; the expiry keeps its offset.
      {R"({"access_credential":"SSH-CERTIFICATE","current_user_checkout_expires_at":"2026-01-02T03:04:05.5+02:00","rule_resource_type":"galaxy"})",
       "",
       R"({"access_credential":"SSH-CERTIFICATE","brokered":false,)"
       R"("current_user_checkout_expires_at":"2026-01-02T03:04:05.5+02:00","identity":"",)"
       R"("resource_status":"","rule_resource_type":"galaxy","server_host_name":"",)"
       R"("sudo_display_name":"","user_access_type":""})"},
  };
  // The rows don't name a record, so the template argument picks the type that is read and
  // written. The same table shape serves the other records below.
  for (const Golden& g : cases) CheckGolden<UserAccessMethod>(g);

  // Bad input fails the record with the reader's description.
  const char* bad[][2] = {
      {R"({"identity":1})",
       "json: cannot unmarshal number 1 into field UserAccessMethod.identity*"},
      {R"({"brokered":"true"})",
       "json: cannot unmarshal string into field UserAccessMethod.brokered*"},
      {R"({"current_user_checkout_expires_at":"yesterday"})", "*"},
      {R"({"conditionals":[{"expires_after_seconds":9223372036854775808}]})", "*"},
      {R"({"checkout_requirements":{"max_checkout_duration_in_seconds":2147483648}})", "*"},
      {R"({"conditionals":[{"type":true}]})", "*"},
      {R"({"details":[]})", "failed to unmarshal JSON into map for the discriminator lookup"},
  };
  // Each pair is an input and an error pattern, where a trailing star matches the rest of the
  // message and a lone star accepts any. The two long numbers sit just past a limit:
  // 9223372036854775808 is one above the largest signed 64-bit value, 2147483648 one above the
  // largest signed 32-bit value. Both must be refused rather than wrapped.
  for (auto& b : bad) {
    SCOPED_TRACE(b[0]);
    UserAccessMethod m;
    auto st = Unmarshal(b[0], m);
    // A fatal check, because the next line reads the error, which exists only when the read
    // failed. It ends the whole test, so later rows don't run after it fires.
    ASSERT_FALSE(st.has_value());
    testutil::ExpectMessage(st.error().Message(), b[1]);
  }
}

// A field counts as present once its setter has run, even if the union it was given holds no
// alternative. Such a union has no JSON form, so the whole write fails instead of dropping the
// key.
TEST(UserAccessMethod, SetButEmptyDetailsCannotBeWritten) {
  UserAccessMethod m;
  m.SetDetails(UserAccessMethodDetails{});
  // MarshalJSON is called directly to get the error object itself, which the Written helper would
  // turn into text.
  auto out = m.MarshalJSON();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::Is(out.error(), ErrOneOfNoData()));
  // Written reports a failed write as "!" followed by the message. This ties the shared constant,
  // which later tests compare against, to the error that is really raised.
  EXPECT_EQ("!" + out.error().Message(), testutil::kNoDataWritten);
}

// Getters can be called without a Has check first: an absent field reads as an empty value. A
// caller that must tell absent from empty has to ask Has.
TEST(UserAccessMethod, GettersOfAbsentFieldsGiveZeroValues) {
  UserAccessMethod m;
  EXPECT_FALSE(m.HasDetails());
  // The monostate alternative is the union's empty state, so an absent details field and an empty
  // one look alike through the getter.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.GetDetails().GetActualInstance()));
  // The getter gives an empty record when the field is absent, so calls can be chained without a
  // null check.
  EXPECT_FALSE(m.GetCheckoutRequirements().HasRequired());
  EXPECT_EQ(m.GetCurrentUserCheckoutExpiresAt(), timestamp::Time{});
  EXPECT_TRUE(m.GetConditionals().empty());

  UserAccessConditional c;
  ASSERT_TRUE(Unmarshal(R"({"type":"MFA","description":"d"})", c));
  EXPECT_FALSE(c.GetConditionIsMet());  // unset counts as not met
  EXPECT_EQ(c.GetType(), "MFA");
  // The text is kept as read although it isn't in the type's table; reading doesn't validate.
  EXPECT_FALSE(c.GetType().IsValid());
  // The condition flag was never set, so its key is left out, even though its getter answered
  // false above.
  EXPECT_EQ(Written(c), R"({"description":"d","type":"MFA"})");
  // This record and the two below it have no required keys, so an untouched one writes an empty
  // object.
  EXPECT_EQ(Written(UserAccessConditional{}), "{}");
  EXPECT_EQ(Written(CheckoutRequirements{}), "{}");
  EXPECT_EQ(Written(NewUserAccessMethodFilters()), "{}");
}

// Repeated list entries stay and keep their order, as "b","a","b" shows. An empty list is written
// back, while a null one is treated as absent and leaves no key.
TEST(SudoCommandBundle, NineKeysAlwaysListsInOrderWhenPresent) {
  const Golden cases[] = {
      {"{}", "",
       R"({"ent_type":"","sudo_group_name":"","sudo_id":"","sudo_login_username":"",)"
       R"("sudo_name":"","sudo_noexec":false,"sudo_nopasswd":false,"sudo_runas":"",)"
       R"("sudo_setenv":false})"},
      {R"({"sudo_id":"s","sudo_commands":["b","a","b"],"sudo_add_env":[],"sudo_sub_env":null})", "",
       R"({"ent_type":"","sudo_add_env":[],"sudo_commands":["b","a","b"],"sudo_group_name":"",)"
       R"("sudo_id":"s","sudo_login_username":"","sudo_name":"","sudo_noexec":false,)"
       R"("sudo_nopasswd":false,"sudo_runas":"","sudo_setenv":false})"},
  };
  for (const Golden& g : cases) CheckGolden<SudoCommandBundleForConnectionInfo>(g);
  // Each input has one value of the wrong JSON type: a number inside a text list, text for a flag,
  // text for a list, and an object for text.
  for (const char* bad : {R"({"sudo_commands":[1]})", R"({"sudo_noexec":"no"})",
                          R"({"sudo_add_env":"A=1"})", R"({"sudo_id":{}})"}) {
    // Declared inside the loop so that nothing read from one input carries over to the next.
    SudoCommandBundleForConnectionInfo b;
    EXPECT_FALSE(Unmarshal(bad, b).has_value()) << bad;
  }
}

// The kind sits in the same object as the flags, not in a nested one. Its key comes first in the
// output because an underscore sorts before the lower-case letters.
TEST(PrivilegeRecords, TheKindIsAlwaysWrittenFlatBesideTheFlags) {
  SecurityPolicyRevealPasswordPrivilege reveal;
  reveal.SetRevealPassword(true);
  EXPECT_EQ(Written(reveal), R"({"_type":"","reveal_password":true})");
  // All eight flags are required here, so they appear as false without being set.
  EXPECT_EQ(Written(SecurityPolicySecretPrivilege{}),
            R"({"_type":"","folder_create":false,"folder_delete":false,"folder_update":false,)"
            R"("list":false,"secret_create":false,"secret_delete":false,"secret_reveal":false,)"
            R"("secret_update":false})");

  // Only the kind and the checkout flag are required in this record. The second row keeps an
  // explicit false for an optional flag and drops the unknown key "x". The last row fails to read,
  // and its third column is what the record writes after that failure: the required keys with zero
  // values.
  const Golden rdp[] = {
      // Optional flags keep unset apart from false.
      {R"({"_type":"password_checkout_rdp","password_checkout_rdp":true})", "",
       R"({"_type":"password_checkout_rdp","password_checkout_rdp":true})"},
      {R"({"admin_level_permissions":false,"remote_access_permissions":true,"x":1})", "",
       R"({"_type":"","admin_level_permissions":false,"password_checkout_rdp":false,)"
       R"("remote_access_permissions":true})"},
      // Any kind text is kept, the record's own name too.
      {R"({"_type":"SecurityPolicyPasswordCheckoutRDPPrivilege"})", "",
       R"({"_type":"SecurityPolicyPasswordCheckoutRDPPrivilege","password_checkout_rdp":false})"},
      {R"({"_type":["x"]})", "json: cannot unmarshal array into field *",
       R"({"_type":"","password_checkout_rdp":false})"},
  };
  for (const Golden& g : rdp) CheckGolden<SecurityPolicyPasswordCheckoutRDPPrivilege>(g);

  // The base's setter serves every derived record.
  SecurityPolicySyncPasswordPrivilege sync;
  sync.SetType("sync_password");
  sync.SetSyncPassword(true);
  EXPECT_EQ(Written(sync), R"({"_type":"sync_password","sync_password":true})");
  // The base record can be written on its own and has just the kind.
  EXPECT_EQ(Written(SecurityPolicyPrivilege{}), R"({"_type":""})");
}

// Reading and validity are separate steps: reading stores whatever text arrives, and IsValid then
// compares it with the type's table, case included. Callers that need a known value must ask.
TEST(Enumerations, KeepAnyTextAndCheckTheirTableByteForByte) {
  AccessCredentialType cred;
  ASSERT_TRUE(cred.UnmarshalJSON(R"("SSH-CERTIFICATE")"));
  EXPECT_FALSE(cred.IsValid());
  ASSERT_TRUE(cred.UnmarshalJSON(R"("ssh-certificate")"));
  EXPECT_TRUE(cred.IsValid());
  EXPECT_FALSE(AccessCredentialType("encrypted_ssh_password").IsValid());
  EXPECT_FALSE(UserAccessMethodAssignmentType("individual").IsValid());
  EXPECT_TRUE(Kty("oct").IsValid());
  EXPECT_FALSE(Kty("ec").IsValid());
  EXPECT_TRUE(Curve("Ed25519").IsValid());
  // The table check doesn't limit what is sent: an approval request built further down carries
  // this same text.
  EXPECT_FALSE(MFAApprovalResourceType("active_directory_account").IsValid());
  EXPECT_TRUE(ConditionsMFAACRValues("urn:vemo:loa:2fa:any").IsValid());
  EXPECT_FALSE(CloudProviderType("Azure").IsValid());
  EXPECT_TRUE(OracleIntegrationScope("NON_CDB").IsValid());
  // The per-kind subsets are their own types.
  static_assert(!std::is_same_v<SecurityPolicyRulePrivilegeTypeForServiceAccounts,
                                SecurityPolicyRulePrivilegeType>);
  // The same text is valid for one account kind and not for the other, which is why the subsets
  // can't share one type.
  EXPECT_TRUE(SecurityPolicyRulePrivilegeTypeForServiceAccounts("rotate_password").IsValid());
  EXPECT_FALSE(SecurityPolicyRulePrivilegeTypeForDatabaseAccounts("rotate_password").IsValid());
  // Tables in the order the service documents them.
  EXPECT_EQ(AllowedSecurityPolicyRulePrivilegeTypeEnumValues.front(), "principal_account_ssh");
  // First and last entries are compared so that a reordered table is noticed, not just a changed
  // set of values.
  EXPECT_EQ(AllowedSecurityPolicyRulePrivilegeTypeEnumValues.back(), "assume_role");
  // A value added to or removed from this table must be matched here.
  EXPECT_EQ(AllowedAccessCredentialTypeEnumValues.size(), 13u);
  EXPECT_EQ(AllowedCheckoutResourceTypeEnumValues.back(), "zdq_ad_account_password_login");

  // Null stores the empty text; other JSON types fail and keep the value.
  CheckinType t("self");
  EXPECT_FALSE(t.UnmarshalJSON("1").has_value());
  // The failed read above must leave the earlier text in place.
  EXPECT_EQ(t, "self");
  ASSERT_TRUE(t.UnmarshalJSON("null"));
  EXPECT_EQ(t, "");
}

// Key names match without regard to case, so "X5T" fills x5t and is written back in its own
// spelling. The kind "ec" passes through although the table check above rejects it. The plain x5t
// key comes out before the longer one because a prefix sorts first.
TEST(JSONWebKey, MembersPassThroughAndEmptyListsStay) {
  const Golden keys[] = {
      {R"({"kty":"RSA","n":"0vx7","e":"AQAB"})", "", R"({"e":"AQAB","kty":"RSA","n":"0vx7"})"},
      {R"({"kty":"ec","crv":"Ed25519","x5c":[],"x5t#S256":"abc","X5T":"t"})", "",
       R"({"crv":"Ed25519","kty":"ec","x5c":[],"x5t":"t","x5t#S256":"abc"})"},
  };
  for (const Golden& g : keys) CheckGolden<RawJSONWebKey>(g);
  RawJSONWebKey k;
  k.SetX5tS256("s");
  // A single member is written, so this record has no required keys, not even the key type.
  EXPECT_EQ(Written(k), R"({"x5t#S256":"s"})");

  // CheckGolden also returns the record it read, which lets the test go on to query it. The
  // unknown key is dropped, and the key list stays absent.
  auto set = CheckGolden<GetVaultJWKSResponse>({R"({"other":1})", "", "{}"});
  EXPECT_FALSE(set.HasKeys());
  // Both keys are required here. A list that was not given is written as null, not as an empty
  // list.
  CheckGolden<RDPSigningCertificateResponse>(
      {R"({"certificate":"MIIB"})", "", R"({"certificate":"MIIB","thumbprints":null})"});
  // Required keys apply inside list entries too, so the entry gains an empty thumbprint.
  CheckGolden<RDPSigningCertificateResponse>(
      {R"({"thumbprints":[{"algorithm":"SHA256"}]})", "",
       R"({"certificate":"","thumbprints":[{"algorithm":"SHA256","thumbprint":""}]})"});
}

TEST(AccessRequests, ConstructorsSetOnlyTheRequiredFields) {
  auto ar = NewAccessRequestCreateRequest("srv-1", "server");
  EXPECT_EQ(Written(ar), R"({"resource_id":"srv-1","resource_type":"server"})");
  // An empty list still counts as set, so the key appears as []. Not calling the setter is what
  // leaves it out.
  ar.SetRuleIds({});
  ar.SetServerAccountAction("reveal_credentials");
  EXPECT_EQ(Written(ar), R"({"resource_id":"srv-1","resource_type":"server","rule_ids":[],)"
                         R"("server_account_action":"reveal_credentials"})");

  // rule_ids is always written for an MFA approval, null when never set.
  auto mfa = NewMFAApprovalCreateRequest("ad-1", "active_directory_account", std::nullopt);
  EXPECT_EQ(Written(mfa),
            R"({"resource_id":"ad-1","resource_type":"active_directory_account","rule_ids":null})");
  mfa.SetIdentity("alice");
  mfa.SetRuleIds(std::vector<std::string>{"r1"});
  EXPECT_EQ(
      Written(mfa),
      R"({"identity":"alice","resource_id":"ad-1","resource_type":"active_directory_account",)"
      R"("rule_ids":["r1"]})");

  auto answer = CheckGolden<AccessRequestCreateResponse>({R"({"x":1})", "", "{}"});
  EXPECT_EQ(answer.GetAccessRequestId(), "");
  // The getter answers "" both for an absent id and for an empty one; only this check tells them
  // apart.
  EXPECT_FALSE(answer.HasAccessRequestId());
  auto approval =
      CheckGolden<MFAApprovalCreateResponse>({R"({"Polling_URL":"https://p","mfa_id":"m"})", "",
                                              R"({"mfa_id":"m","polling_url":"https://p"})"});
  EXPECT_EQ(approval.GetRedirectUrl(), "");
}

// The cloud provider can be absent, null or a value, and all three must survive reading and
// writing. The required lists and the label map are written as null when not given, and the
// required times as the zero time of year 1.
TEST(Server, NineteenRequiredKeysAndTheCloudProviderStates) {
  const char* empty = R"({"access_address":"","alt_names":null,"bastion":"","canonical_name":"",)"
                      R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"","id":"","labels":null,)"
                      R"("last_seen":"0001-01-01T00:00:00Z","managed":false,"os":"","os_type":"",)"
                      R"("project_name":"","registered_at":"0001-01-01T00:00:00Z","services":null,)"
                      R"("ssh_host_keys":null,"state":"","team_name":"","vdkd_version":""})";
  auto s = CheckGolden<Server>({"{}", "", empty});
  EXPECT_FALSE(s.HasCloudProvider());
  EXPECT_EQ(s.GetCloudProvider(), "");

  // An explicit null is kept for the cloud provider but not for the instance details, where null
  // means the same as absent.
  s = CheckGolden<Server>({R"({"cloud_provider":null,"instance_details":null})", "",
                           R"({"access_address":"","alt_names":null,"bastion":"",)"
                           R"("canonical_name":"","cloud_provider":null,)"
                           R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"","id":"",)"
                           R"("labels":null,"last_seen":"0001-01-01T00:00:00Z","managed":false,)"
                           R"("os":"","os_type":"","project_name":"",)"
                           R"("registered_at":"0001-01-01T00:00:00Z","services":null,)"
                           R"("ssh_host_keys":null,"state":"","team_name":"","vdkd_version":""})"});
  // Null counts as set, though the getter gives "" just as it does for an absent key.
  EXPECT_TRUE(s.HasCloudProvider());
  EXPECT_EQ(s.GetCloudProvider(), "");
  EXPECT_FALSE(s.HasInstanceDetails());

  ASSERT_TRUE(Unmarshal(R"({"cloud_provider":"azure","labels":{}})", s));
  EXPECT_EQ(s.GetCloudProvider(), "azure");
  EXPECT_TRUE(Written(s).starts_with(
      R"({"access_address":"","alt_names":null,"bastion":"","canonical_name":"",)"
      R"("cloud_provider":"azure",)"));
  // An empty label map stays {} and doesn't turn into the null written for a missing one.
  EXPECT_NE(Written(s).find(R"("labels":{})"), std::string::npos);
  // Unsetting goes back to absent, not to null. The empty details set next then make the whole
  // record unwritable, with no partial output.
  s.UnsetCloudProvider();
  s.SetInstanceDetails(ServerInstanceDetails{});
  EXPECT_EQ(Written(s), testutil::kNoDataWritten);

  auto list = CheckGolden<ListServersResponse>({"{}", "", "{}"});
  EXPECT_FALSE(list.HasList());
  EXPECT_TRUE(list.GetList().empty());

  Server bad;
  auto st = Unmarshal(R"({"last_seen":"2026-13-01T00:00:00Z"})", bad);
  EXPECT_FALSE(st.has_value());
  // The "_type" text picks the alternative to read, here "aws", and the message names both the
  // union and that alternative in front of the cause.
  st = Unmarshal(R"({"instance_details":{"_type":"aws","account_id":5}})", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().Message().starts_with("failed to unmarshal ServerInstanceDetails as Aws: "));
}

// On the way out the filter map can be absent, null or a map, even an empty one. On the way in
// null and absent fall together.
TEST(Resolution, RequestPresenceAndTheThreeStatesOfTheFilterMap) {
  auto req = NewResolveResourceNamesRequest(std::vector<std::string>{"web-1"});
  EXPECT_EQ(Written(req), R"({"names":["web-1"]})");
  req.SetIncludeUserAccessMethods(false);
  // Passing nullopt marks the field as set to null. Without this call the key would be missing, as
  // in the first check.
  req.SetUserAccessMethodFilters(std::nullopt);
  EXPECT_EQ(Written(req), R"({"include_user_access_methods":false,"names":["web-1"],)"
                          R"("user_access_method_filters":null})");
  req.SetUserAccessMethodFilters(std::map<std::string, UserAccessMethodFilters>{});
  EXPECT_NE(Written(req).find(R"("user_access_method_filters":{})"), std::string::npos);
  auto filter = NewUserAccessMethodFilters();
  filter.SetIdentity("root");
  // The filters are keyed by resource name, here the same name that is asked for in the list.
  req.SetUserAccessMethodFilters(std::map<std::string, UserAccessMethodFilters>{{"web-1", filter}});
  req.SetCredentialType("local_server_account");
  req.SetIncludePrivilegedUserAccessMethods(true);
  req.SetClientFeatures({});
  // The output follows key order, not the order of the setter calls, and the false set earlier is
  // still there.
  EXPECT_EQ(Written(req),
            R"({"client_features":[],"credential_type":"local_server_account",)"
            R"("include_privileged_user_access_methods":true,"include_user_access_methods":false,)"
            R"("names":["web-1"],"user_access_method_filters":{"web-1":{"identity":"root"}}})");

  // Without the constructor the required names have no list and are written as null.
  EXPECT_EQ(Written(ResolveResourceNamesRequest{}), R"({"names":null})");
  auto read = CheckGolden<ResolveResourceNamesRequest>(
      {R"({"names":[],"user_access_method_filters":null})", "", R"({"names":[]})"});
  // A null that was read isn't remembered, so writing the record again drops the key.
  EXPECT_FALSE(read.HasUserAccessMethodFilters());

  for (const char* text : {"{}", R"({"results":null})"}) {
    auto r = CheckGolden<ResolveResourceNamesResponse>({text, "", "{}"});
    EXPECT_FALSE(r.HasResults());
  }
  // Each result has a required name and an optional server list. The second entry has neither, so
  // it gains an empty name and no list.
  auto r = CheckGolden<ResolveResourceNamesResponse>(
      {R"({"results":[{"name":"n","servers":[]},{"other":1}]})", "",
       R"({"results":[{"name":"n","servers":[]},{"name":""}]})"});
  EXPECT_TRUE(r.GetResults()[0].HasServers());
  EXPECT_FALSE(r.GetResults()[1].HasServers());

  CheckGolden<ServerCapabilitiesResponse>({"{}", "", R"({"capabilities":null})"});
  // Map entries are written in key order, so "a" comes before "b" although it was read second.
  CheckGolden<ServerCapabilitiesResponse>(
      {R"({"capabilities":{"b":false,"a":true}})", "", R"({"capabilities":{"a":true,"b":false}})"});
}

TEST(Checkout, EntriesTheCheckinBodyAndTheOracleScope) {
  // The two times, the id and the resource type are written although three of them were missing
  // from the input. Null details leave no key, and an unlisted check-in type is kept.
  CheckGolden<CheckedOutResourceByUserDetails>(
      {R"({"resource_id":"r","checkin_type":"by_robot","resource_details":null})", "",
       R"({"checkin_type":"by_robot","checkout_at":"0001-01-01T00:00:00Z",)"
       R"("checkout_expiry_at":"0001-01-01T00:00:00Z","resource_id":"r","resource_type":""})"});
  // Empty arguments are not refused or left out: both keys are sent as empty text.
  EXPECT_EQ(Written(NewCheckinResourceRequest("", "")), R"({"resource_id":"","resource_type":""})");

  auto l = CheckGolden<ListAllCheckedOutResourcesByUserResponse>(
      {R"({"list":[]})", "", R"({"list":[]})"});
  EXPECT_TRUE(l.HasList());
  l = CheckGolden<ListAllCheckedOutResourcesByUserResponse>({"{}", "", "{}"});
  EXPECT_FALSE(l.HasList());
  // The failed read leaves the entry's details present but with no alternative chosen, so writing
  // the record fails as well.
  CheckGolden<ListAllCheckedOutResourcesByUserResponse>(
      {R"({"list":[{"resource_details":"x"}]})",
       "failed to unmarshal JSON into map for the discriminator lookup", testutil::kNoDataWritten});

  using Conn = DatabaseAccountCheckedOutResourceDetailsDatabaseConnection;
  auto c = CheckGolden<Conn>({"{}", "", "{}"});
  EXPECT_FALSE(c.HasExternalScope());
  // Null is one of three states and must come back as null, unlike most optional keys here, where
  // it reads as absent.
  c = CheckGolden<Conn>({R"({"external_scope":null})", "", R"({"external_scope":null})"});
  EXPECT_TRUE(c.HasExternalScope());
  EXPECT_EQ(c.GetExternalScope(), "");
  c = CheckGolden<Conn>({R"({"external_scope":"PDB"})", "", R"({"external_scope":"PDB"})"});
  EXPECT_EQ(c.GetExternalScope(), "PDB");
  // Lower-case text is kept as it came; nothing converts it to the table's spelling.
  c = CheckGolden<Conn>({R"({"external_scope":"pdb","database_auth_type":"db2"})", "",
                         R"({"database_auth_type":"db2","external_scope":"pdb"})"});
  // SetExternalScopeNil and UnsetExternalScope differ in the output: the first writes a null, the
  // second removes the key.
  c.SetExternalScopeNil();
  EXPECT_EQ(Written(c), R"({"database_auth_type":"db2","external_scope":null})");
  c.UnsetExternalScope();
  EXPECT_EQ(Written(c), R"({"database_auth_type":"db2"})");
}

}  // namespace
}  // namespace apiclient
