// Security policies, their rules and the three unions of a rule (resource
// selector, privilege, condition): which _type picks which slot, what a
// rule and a policy write when new, the nullable durations, the records of
// the administrators' listings, and one whole policy read and written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/errors.h"
#include "apiclient/gen/privileges.h"
#include "apiclient/gen/security_policies.h"
#include "apiclient/gen/servers.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::Held;
using testutil::Written;

constexpr const char* kLookup = "failed to unmarshal JSON into map for the discriminator lookup";

struct Case {
  const char* input;
  const char* held;     // the slot filled afterwards: a variant's name, "Unknown" or ""
  const char* error;    // reading error, or its start followed by '*'; empty for success
  const char* written;  // Marshal afterwards; "!" and the error text when it fails
};

template <class U, size_t N>
void Check(const Case& c, const char* const (&names)[N]) {
  SCOPED_TRACE(c.input);
  U u;
  testutil::ExpectMessage(testutil::ErrorText(u.UnmarshalJSON(c.input)), c.error);
  EXPECT_EQ(Held(u, names), c.held);
  EXPECT_EQ(Written(u), c.written);
}

TEST(RulePrivilege, EachKindAndRecordNamePicksItsVariant) {
  const char* const names[] = {
      "AssumeRole",          "PasswordCheckoutRDP", "PasswordCheckoutSSH", "PrincipalAccountRDP",
      "PrincipalAccountSSH", "RevealPassword",      "RotatePassword",      "Secret",
      "SyncPassword",        "UpdatePassword"};
  const Case cases[] = {
      {R"({"_type":"assume_role","assume_role":true})", "AssumeRole", "",
       R"({"_type":"assume_role","assume_role":true})"},
      // The record name selects too and is kept, though the kind table lacks it.
      {R"({"_type":"SecurityPolicyAssumeRolePrivilege","assume_role":true})", "AssumeRole", "",
       R"({"_type":"SecurityPolicyAssumeRolePrivilege","assume_role":true})"},
      // Flags are written when false; keys the variant lacks are dropped.
      {R"({"_type":"assume_role","note":"x"})", "AssumeRole", "",
       R"({"_type":"assume_role","assume_role":false})"},
      {R"({"_type":"password_checkout_rdp"})", "PasswordCheckoutRDP", "",
       R"({"_type":"password_checkout_rdp","password_checkout_rdp":false})"},
      {R"({"_type":"SecurityPolicyPasswordCheckoutSSHPrivilege"})", "PasswordCheckoutSSH", "",
       R"({"_type":"SecurityPolicyPasswordCheckoutSSHPrivilege","password_checkout_ssh":false})"},
      {R"({"_type":"principal_account_rdp","principal_account_rdp":true,)"
       R"("admin_level_permissions":false})",
       "PrincipalAccountRDP", "",
       R"({"_type":"principal_account_rdp","admin_level_permissions":false,)"
       R"("principal_account_rdp":true})"},
      {R"({"_type":"principal_account_ssh","principal_account_ssh":true,"sudo_display_name":"ops",)"
       R"("sudo_command_bundles":[{"id":"b1","name":"admin","type":"sudo_command_bundle"}]})",
       "PrincipalAccountSSH", "",
       R"({"_type":"principal_account_ssh","principal_account_ssh":true,)"
       R"("sudo_command_bundles":[{"id":"b1","name":"admin","type":"sudo_command_bundle"}],)"
       R"("sudo_display_name":"ops"})"},
      {R"({"_type":"principal_account_ssh","sudo_command_bundles":[]})", "PrincipalAccountSSH", "",
       R"({"_type":"principal_account_ssh","principal_account_ssh":false,)"
       R"("sudo_command_bundles":[]})"},
      {R"({"_type":"reveal_password","reveal_password":true})", "RevealPassword", "",
       R"({"_type":"reveal_password","reveal_password":true})"},
      {R"({"_type":"rotate_password"})", "RotatePassword", "",
       R"({"_type":"rotate_password","rotate_password":false})"},
      // "secret" has no key of its own: eight flags instead.
      {R"({"_type":"secret","list":true})", "Secret", "",
       R"({"_type":"secret","folder_create":false,"folder_delete":false,"folder_update":false,)"
       R"("list":true,"secret_create":false,"secret_delete":false,"secret_reveal":false,)"
       R"("secret_update":false})"},
      {R"({"_type":"sync_password","sync_password":true})", "SyncPassword", "",
       R"({"_type":"sync_password","sync_password":true})"},
      {R"({"_type":"SecurityPolicyUpdatePasswordPrivilege","update_password":true})",
       "UpdatePassword", "",
       R"({"_type":"SecurityPolicyUpdatePasswordPrivilege","update_password":true})"},
      // Exact and case-sensitive; anything else is kept whole.
      {R"({"_type":"Secret","list":true})", "Unknown", "", R"({"_type":"Secret","list":true})"},
      {R"({"_type":"","note":"x"})", "Unknown", "", R"({"_type":"","note":"x"})"},
      {R"({"_type":3,"assume_role":true})", "Unknown", "", R"({"_type":3,"assume_role":true})"},
      {R"({"assume_role":true})", "Unknown", "", R"({"assume_role":true})"},
      {"{}", "Unknown", "", "{}"},
      {"null", "", "", testutil::kNoDataWritten},
      {"[]", "", kLookup, testutil::kNoDataWritten},
      {R"("assume_role")", "", kLookup, testutil::kNoDataWritten},
      {"7", "", kLookup, testutil::kNoDataWritten},
      {R"({"_type":"assume_role","assume_role":"yes"})", "",
       "failed to unmarshal SecurityPolicyRulePrivilegeContainerPrivilegeValue as "
       "SecurityPolicyAssumeRolePrivilege: json: cannot unmarshal string into field "
       "SecurityPolicyAssumeRolePrivilege.assume_role of type bool",
       testutil::kNoDataWritten},
      {R"({"_type":"secret","secret_delete":1})", "",
       "failed to unmarshal SecurityPolicyRulePrivilegeContainerPrivilegeValue as "
       "SecurityPolicySecretPrivilege: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : cases) Check<SecurityPolicyRulePrivilegeContainerPrivilegeValue>(c, names);
}

TEST(RulePrivilege, ContainerKindIsNeverComparedWithTheValue) {
  const Golden cases[] = {
      {R"({"privilege_type":"secret","privilege_value":{"_type":"assume_role","assume_role":true}})",
       "",
       R"({"privilege_type":"secret","privilege_value":{"_type":"assume_role","assume_role":true}})"},
      {R"({"privilege_type":"server"})", "", R"({"privilege_type":"server"})"},
      {R"({"privilege_type":null,"privilege_value":null})", "", "{}"},
      // A value that fails to read leaves an empty union behind: the
      // partly read container cannot be written.
      {R"({"privilege_value":[1]})", kLookup, testutil::kNoDataWritten},
      {R"({"privilege_value":{"_type":"assume_role","assume_role":"yes"}})",
       "failed to unmarshal SecurityPolicyRulePrivilegeContainerPrivilegeValue as "
       "SecurityPolicyAssumeRolePrivilege: *",
       testutil::kNoDataWritten},
  };
  for (const Golden& g : cases) CheckGolden<SecurityPolicyRulePrivilegeContainer>(g);

  SecurityPolicyRulePrivilegeContainer c;
  ASSERT_TRUE(Unmarshal(R"({"privilege_type":"server"})", c));
  EXPECT_FALSE(c.GetPrivilegeType().IsValid());
  EXPECT_TRUE(SecurityPolicyRulePrivilegeType("assume_role").IsValid());
}

TEST(RulePrivilege, RecordWithoutKindWritesEmptyTypeThatReadsAsUnknown) {
  SecurityPolicyAssumeRolePrivilege p;
  p.SetAssumeRole(true);
  const std::string text = Written(p);
  EXPECT_EQ(text, R"({"_type":"","assume_role":true})");
  SecurityPolicyRulePrivilegeContainerPrivilegeValue v;
  ASSERT_TRUE(v.UnmarshalJSON(text));
  EXPECT_TRUE(v.Unknown);
  EXPECT_FALSE(v.SecurityPolicyAssumeRolePrivilege);
}

TEST(RulePrivilege, EmptyValueStoredBackMakesTheRuleUnwritable) {
  SecurityPolicyRulePrivilegeContainer c;
  EXPECT_FALSE(c.HasPrivilegeValue());
  // The getter gives an empty union for an absent value; stored back, it is
  // present but holds nothing, and nothing that contains it can be written.
  c.SetPrivilegeValue(c.GetPrivilegeValue());
  SecurityPolicyRule rule;
  rule.SetPrivileges({c});
  SecurityPolicy policy;
  policy.SetRules({rule});
  for (const std::string& w : {Written(c), Written(rule), Written(policy)}) {
    EXPECT_TRUE(w.starts_with("!")) << w;
    EXPECT_NE(w.find(std::string(testutil::kNoDataWritten + 1)), std::string::npos) << w;
  }
  auto m = policy.ToMap();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrOneOfNoData()));
}

TEST(RuleResourceSelector, SchemaNamesAndKindsFillTheirSlots) {
  const char* const names[] = {"ActiveDirectory", "Database",         "ManagedSaaSApp", "VemoApp",
                               "Server",          "UnmanagedSaaSApp", "Secret"};
  const Case cases[] = {
      {R"({"_type":"server_based_resource","selectors":[]})", "Server", "",
       R"({"_type":"server_based_resource","selectors":[]})"},
      {R"({"_type":"SecurityPolicyRuleServerBasedResourceSelector","selectors":null})", "Server",
       "", R"({"_type":"SecurityPolicyRuleServerBasedResourceSelector","selectors":null})"},
      {R"({"_type":"active_directory_based_resource"})", "ActiveDirectory", "",
       R"({"_type":"active_directory_based_resource","selectors":null})"},
      {R"({"_type":"SecurityPolicyRuleDatabaseBasedResourceSelector"})", "Database", "",
       R"({"_type":"SecurityPolicyRuleDatabaseBasedResourceSelector","selectors":null})"},
      {R"({"_type":"managed_saas_app_based_resource"})", "ManagedSaaSApp", "",
       R"({"_type":"managed_saas_app_based_resource","selectors":null})"},
      {R"({"_type":"vemo_app_based_resource"})", "VemoApp", "",
       R"({"_type":"vemo_app_based_resource","selectors":null})"},
      {R"({"_type":"unmanaged_saas_app_based_resource"})", "UnmanagedSaaSApp", "",
       R"({"_type":"unmanaged_saas_app_based_resource","selectors":null})"},
      {R"({"_type":"SecurityPolicySecretBasedResourceSelector","selectors":[]})", "Secret", "",
       R"({"_type":"SecurityPolicySecretBasedResourceSelector","selectors":[]})"},
      {R"({"_type":"secret_based_resource"})", "Secret", "",
       R"({"_type":"secret_based_resource","selectors":null})"},
      {R"({"_type":"server","selectors":[]})", "Unknown", "",
       R"({"_type":"server","selectors":[]})"},
      {R"({"_type":"Server_Based_Resource"})", "Unknown", "",
       R"({"_type":"Server_Based_Resource"})"},
      {R"({"_type":null,"b":2,"a":1})", "Unknown", "", R"({"_type":null,"a":1,"b":2})"},
      {R"({"selectors":[]})", "Unknown", "", R"({"selectors":[]})"},
      {"[]", "", kLookup, testutil::kNoDataWritten},
      {R"({"_type":"database_based_resource","selectors":"x"})", "",
       "failed to unmarshal SecurityPolicyRuleResourceSelector as "
       "SecurityPolicyRuleDatabaseBasedResourceSelector: json: cannot unmarshal string into "
       "field SecurityPolicyRuleDatabaseBasedResourceSelector.selectors of type list",
       testutil::kNoDataWritten},
      // A nested union's failure carries its own message inside.
      {R"({"_type":"secret_based_resource","selectors":[{"selector":[]}]})", "",
       "failed to unmarshal SecurityPolicyRuleResourceSelector as "
       "SecurityPolicySecretBasedResourceSelector: failed to unmarshal JSON into map for the "
       "discriminator lookup",
       testutil::kNoDataWritten},
  };
  for (const Case& c : cases) Check<SecurityPolicyRuleResourceSelector>(c, names);
}

TEST(RuleResourceSelector, FirstFilledSlotInFieldOrderIsWritten) {
  SecurityPolicyRuleResourceSelector u;
  u.SecurityPolicySecretBasedResourceSelector =
      SecurityPolicySecretBasedResourceSelector{}.SetType("secret_based_resource");
  u.SecurityPolicyRuleServerBasedResourceSelector =
      SecurityPolicyRuleServerBasedResourceSelector{}.SetType("server_based_resource");
  EXPECT_EQ(Written(u), R"({"_type":"server_based_resource","selectors":null})");
  EXPECT_EQ(u.GetActualInstance().index(), 5u);
}

TEST(RuleCondition, EachKindAndRecordNamePicksItsVariant) {
  const char* const names[] = {"AccessRequests", "Gateway", "MFA"};
  const Case cases[] = {
      {R"({"_type":"access_request","request_type_id":"r1","request_type_name":"Ops",)"
       R"("expires_after_seconds":3600})",
       "AccessRequests", "",
       R"({"_type":"access_request","expires_after_seconds":3600,"request_type_id":"r1",)"
       R"("request_type_name":"Ops"})"},
      {R"({"_type":"ConditionsGateway"})", "Gateway", "", R"({"_type":"ConditionsGateway"})"},
      {R"({"_type":"gateway","traffic_forwarding":false})", "Gateway", "",
       R"({"_type":"gateway","traffic_forwarding":false})"},
      {R"({"_type":"mfa","acr_values":"loa:9"})", "MFA", "",
       R"({"_type":"mfa","acr_values":"loa:9","re_auth_frequency_in_seconds":0})"},
      {R"({"_type":"ConditionsMFA","re_auth_frequency_in_seconds":600})", "MFA", "",
       R"({"_type":"ConditionsMFA","re_auth_frequency_in_seconds":600})"},
      {R"({"_type":"MFA"})", "Unknown", "", R"({"_type":"MFA"})"},
      {R"({"_type":"Gateway"})", "Unknown", "", R"({"_type":"Gateway"})"},
      {R"({"_type":"approval","z":1,"a":true})", "Unknown", "",
       R"({"_type":"approval","a":true,"z":1})"},
      {R"({"session_recording":true})", "Unknown", "", R"({"session_recording":true})"},
      {"[]", "", kLookup, testutil::kNoDataWritten},
      {R"({"_type":"access_request","expires_after_seconds":"1h"})", "",
       "failed to unmarshal SecurityPolicyRuleCondition as ConditionsAccessRequests: json: "
       "cannot unmarshal string into field ConditionsAccessRequests.expires_after_seconds of "
       "type int32",
       testutil::kNoDataWritten},
      {R"({"_type":"mfa","re_auth_frequency_in_seconds":2147483648})", "",
       "failed to unmarshal SecurityPolicyRuleCondition as ConditionsMFA: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : cases) Check<SecurityPolicyRuleCondition>(c, names);
}

TEST(RuleCondition, ContainerKeepsBothHalvesAsRead) {
  const Golden cases[] = {
      {R"({"condition_type":"gateway","condition_value":{"_type":"mfa"}})", "",
       R"({"condition_type":"gateway","condition_value":{"_type":"mfa",)"
       R"("re_auth_frequency_in_seconds":0}})"},
      {R"({"condition_type":"approval"})", "", R"({"condition_type":"approval"})"},
      {R"({"condition_value":null})", "", "{}"},
      {R"({"condition_value":[]})", kLookup, testutil::kNoDataWritten},
      {"{}", "", "{}"},
  };
  for (const Golden& g : cases) CheckGolden<SecurityPolicyRuleConditionContainer>(g);
  EXPECT_FALSE(SecurityPolicyRuleConditionType("approval").IsValid());
  EXPECT_TRUE(SecurityPolicyRuleConditionType("mfa").IsValid());
}

TEST(SecurityPolicyRule, WritesRequiredKeysAndNullableDurations) {
  const Golden cases[] = {
      {"{}", "", R"({"name":"","privileges":null,"resource_type":""})"},
      // 64 bits kept whole; null is set-to-null, written back as null.
      {R"({"override_checkout_duration_in_seconds":4294967296,)"
       R"("override_entitlement_grant_duration_in_seconds":-1,"security_policy_id":null})",
       "",
       R"({"name":"","override_checkout_duration_in_seconds":4294967296,)"
       R"("override_entitlement_grant_duration_in_seconds":-1,"privileges":null,)"
       R"("resource_type":"","security_policy_id":null})"},
      {R"({"override_checkout_duration_in_seconds":null,"security_policy_id":"p1"})", "",
       R"({"name":"","override_checkout_duration_in_seconds":null,"privileges":null,)"
       R"("resource_type":"","security_policy_id":"p1"})"},
      // The rule fails; what was read is left beside the error.
      {R"({"override_checkout_duration_in_seconds":1.5})", "json: cannot unmarshal number 1.5*",
       R"({"name":"","override_checkout_duration_in_seconds":0,"privileges":null,)"
       R"("resource_type":""})"},
      // The kind and the selector's variant are never compared.
      {R"({"name":"r","resource_type":"secret_based_resource","privileges":[],"conditions":[],)"
       R"("resource_selector":{"_type":"server_based_resource","selectors":[]}})",
       "",
       R"({"conditions":[],"name":"r","privileges":[],"resource_selector":)"
       R"({"_type":"server_based_resource","selectors":[]},"resource_type":"secret_based_resource"})"},
      {R"({"resource_selector":null,"conditions":null})", "",
       R"({"name":"","privileges":null,"resource_type":""})"},
      // A failing condition fails the rule.
      {R"({"conditions":[{"condition_value":{"_type":"access_request",)"
       R"("expires_after_seconds":"x"}}]})",
       "failed to unmarshal SecurityPolicyRuleCondition as ConditionsAccessRequests: *",
       testutil::kNoDataWritten},
  };
  for (const Golden& g : cases) CheckGolden<SecurityPolicyRule>(g);

  SecurityPolicyRule r;
  ASSERT_TRUE(Unmarshal(R"({"override_checkout_duration_in_seconds":null})", r));
  EXPECT_TRUE(r.HasOverrideCheckoutDurationInSeconds());
  EXPECT_EQ(r.GetOverrideCheckoutDurationInSeconds(), 0);
  EXPECT_FALSE(r.HasSecurityPolicyId());
  EXPECT_FALSE(r.HasResourceSelector());
  r.SetSecurityPolicyId("p").UnsetOverrideCheckoutDurationInSeconds();
  EXPECT_EQ(Written(r),
            R"({"name":"","privileges":null,"resource_type":"","security_policy_id":"p"})");
  r.SetSecurityPolicyIdNil();
  EXPECT_EQ(Written(r),
            R"({"name":"","privileges":null,"resource_type":"","security_policy_id":null})");
}

TEST(SecurityPolicy, WritesItsRequiredKeysAndKeepsAnyType) {
  const Golden cases[] = {
      {"{}", "", R"({"active":false,"name":"","principals":{},"rules":null})"},
      {R"({"principals":{"user_groups":[],"workload_roles":[]},"relationships":[]})", "",
       R"({"active":false,"name":"","principals":{"user_groups":[],"workload_roles":[]},)"
       R"("relationships":[],"rules":null})"},
      {R"({"relationships":null,"principals":null,"type":"vemo_service_account"})", "",
       R"({"active":false,"name":"","principals":{},"rules":null,"type":"vemo_service_account"})"},
      {R"({"type":"custom","resource_group":{"id":"g"}})", "",
       R"({"active":false,"name":"","principals":{},"resource_group":{"id":"g"},"rules":null,)"
       R"("type":"custom"})"},
      {R"({"type":1})", "json: cannot unmarshal number*",
       R"({"active":false,"name":"","principals":{},"rules":null,"type":""})"},
  };
  for (const Golden& g : cases) CheckGolden<SecurityPolicy>(g);
  EXPECT_TRUE(SecurityPolicyType("default").IsValid());
  EXPECT_TRUE(SecurityPolicyType("vemo_service_account").IsValid());
  EXPECT_FALSE(SecurityPolicyType("custom").IsValid());
  EXPECT_FALSE(SecurityPolicy{}.GetPrincipals().HasUserGroups());
}

TEST(PolicyListRecords, ResourcesConditionsAndServiceUnavailable) {
  EXPECT_EQ(Written(PolicyResource{}),
            R"({"account_id":"","account_name":"","resource":{"id":""}})");
  EXPECT_EQ(
      Written(ConditionsAccessRequests{}),
      R"({"_type":"","expires_after_seconds":0,"request_type_id":"","request_type_name":""})");
  EXPECT_EQ(Written(ConditionsGateway{}), R"({"_type":""})");
  EXPECT_EQ(Written(ConditionsMFA{}), R"({"_type":"","re_auth_frequency_in_seconds":0})");

  const Golden unavailable[] = {
      {R"({"type":"maintenance","code":503,"message":"later"})", "",
       R"({"code":503,"message":"later","type":"maintenance"})"},
      // The other error records' spelling is not this record's.
      {R"({"nottype":"x","message":"m"})", "", R"({"message":"m"})"},
  };
  for (const Golden& g : unavailable) CheckGolden<ServiceUnavailableResponse>(g);
  ServiceUnavailableResponse r;
  ASSERT_TRUE(Unmarshal(R"({"type":"t"})", r));
  EXPECT_EQ(r.GetCode(), 0);
  EXPECT_FALSE(r.HasCode());

  testutil::CheckOptionalListPages<ListSecurityPoliciesResponse,
                                   ListAllServerAccountResourcesForSecurityAdminResponse,
                                   ListAllServerAccountResourcesForDelegatedSecurityAdminResponse,
                                   ListAllServersForAdminResponse, ListResourceGroupServersResponse,
                                   ListResourceGroupProjectServersResponse>();
  CheckGolden<ListAllServerAccountResourcesForSecurityAdminResponse>(
      {R"({"list":[{"resource":{"id":"s1","name":"web","type":"server"},"account_name":"root",)"
       R"("account_id":"a1"}]})",
       "",
       R"({"list":[{"account_id":"a1","account_name":"root",)"
       R"("resource":{"id":"s1","name":"web","type":"server"}}]})"});
}

// A policy with a rule per selector family, every privilege kind, the three
// conditions and both durations, already in the written form.
std::string WholePolicy() {
  auto priv = [](const std::string& kind, const std::string& flags) {
    return R"({"privilege_type":")" + kind + R"(","privilege_value":{"_type":")" + kind + "\"," +
           flags + "}}";
  };
  // Optional keys in their places: conditions before the name, durations
  // after it, the policy id last.
  auto rule = [](const std::string& name, const std::string& kind, const std::string& selectors,
                 const std::string& privileges, const std::string& conditions = "",
                 const std::string& durations = "", const std::string& policy_id = "") {
    return "{" + conditions + R"("name":")" + name + "\"," + durations + R"("privileges":[)" +
           privileges + R"(],"resource_selector":{"_type":")" + kind + R"(","selectors":[)" +
           selectors + R"(]},"resource_type":")" + kind + "\"" + policy_id + "}";
  };
  const std::string server =
      rule("ssh", "server_based_resource",
           R"({"selector":{"_type":"individual_server","server":{"id":"s1","name":"web"}},)"
           R"("selector_type":"individual_server"})",
           priv("principal_account_ssh",
                R"("admin_level_permissions":true,"principal_account_ssh":true,)"
                R"("sudo_command_bundles":[{"id":"b1"}],"sudo_display_name":"ops")") +
               "," + priv("principal_account_rdp", R"("principal_account_rdp":true)") + "," +
               priv("password_checkout_ssh", R"("password_checkout_ssh":true)") + "," +
               priv("password_checkout_rdp",
                    R"("admin_level_permissions":false,"password_checkout_rdp":true,)"
                    R"("remote_access_permissions":true)"),
           R"("conditions":[)"
           R"({"condition_type":"access_request","condition_value":{"_type":"access_request",)"
           R"("expires_after_seconds":3600,"request_type_id":"rt1","request_type_name":"Ops"}},)"
           R"({"condition_type":"gateway","condition_value":{"_type":"gateway",)"
           R"("session_recording":true,"traffic_forwarding":false}},)"
           R"({"condition_type":"mfa","condition_value":{"_type":"mfa",)"
           R"("acr_values":"urn:vemo:loa:2fa:any","re_auth_frequency_in_seconds":900}}],)");
  const std::string secret =
      rule("vault", "secret_based_resource",
           R"({"selector":{"_type":"secret_folder","secret_folder":{"id":"f1"}},)"
           R"("selector_type":"secret_folder"})",
           priv("secret",
                R"("folder_create":true,"folder_delete":false,"folder_update":true,"list":true,)"
                R"("secret_create":true,"secret_delete":false,"secret_reveal":true,)"
                R"("secret_update":false)"),
           "",
           R"("override_checkout_duration_in_seconds":4294967296,)"
           R"("override_entitlement_grant_duration_in_seconds":null,)");
  const std::string ad =
      rule("ad", "active_directory_based_resource",
           R"({"selector":{"_type":"SecurityPolicyRuleActiveDirectoryResourceSelector"},)"
           R"("selector_type":"active_directory"})",
           priv("reveal_password", R"("reveal_password":true)") + "," +
               priv("rotate_password", R"("rotate_password":true)"),
           R"("conditions":[],)", R"("override_entitlement_grant_duration_in_seconds":600,)");
  const std::string database =
      rule("db", "database_based_resource",
           R"({"selector":{"_type":"database","database_accounts":[)"
           R"({"account_name_format":"EQUALS","value":"admin"}],)"
           R"("database_connections":[{"id":"c1"}]},"selector_type":"database"})",
           priv("reveal_password", R"("reveal_password":false)"));
  const std::string managed = rule(
      "crm", "managed_saas_app_based_resource",
      R"({"selector":{"_type":"individual_managed_saas_app_account",)"
      R"("service_account":{"id":"a1"}},"selector_type":"individual_managed_saas_app_account"})",
      priv("sync_password", R"("sync_password":true)") + "," +
          priv("update_password", R"("update_password":true)"));
  const std::string unmanaged = rule(
      "wiki", "unmanaged_saas_app_based_resource",
      R"({"selector":{"_type":"individual_unmanaged_saas_app_account",)"
      R"("service_account":{"id":"a2"}},"selector_type":"individual_unmanaged_saas_app_account"})",
      priv("reveal_password", R"("reveal_password":true)"));
  const std::string vemo =
      rule("bots", "vemo_app_based_resource",
           R"({"selector":{"_type":"individual_vemo_account","service_account":{"id":"v1"}},)"
           R"("selector_type":"individual_vemo_account"})",
           priv("assume_role", R"("assume_role":true)"), "", "", R"(,"security_policy_id":"p1")");
  return R"({"active":true,"description":"all kinds","id":"p1","name":"everything",)"
         R"("principals":{"user_groups":[{"id":"g1","name":"admins","type":"user_group"}],)"
         R"("workload_roles":[]},"relationships":[{"id":"r1","missing":true}],)"
         R"("resource_group":{"id":"rg1"},"rules":[)" +
         server + "," + secret + "," + ad + "," + database + "," + managed + "," + unmanaged + "," +
         vemo + R"(],"type":"default"})";
}

TEST(SecurityPolicy, WholePolicyIsWrittenBackByteForByte) {
  const std::string text = WholePolicy();
  SecurityPolicy p;
  auto st = Unmarshal(text, p);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Written(p), text);
  SecurityPolicy again;
  ASSERT_TRUE(Unmarshal(Written(p), again));
  EXPECT_EQ(Written(again), text);

  // Every rule's selector, every privilege and condition landed in a variant.
  const auto& rules = p.GetRules();
  ASSERT_EQ(rules.size(), 7u);
  std::vector<size_t> selectors, privileges, conditions;
  for (const auto& r : rules) {
    selectors.push_back(r.GetResourceSelector().GetActualInstance().index());
    for (const auto& c : r.GetPrivileges()) {
      privileges.push_back(c.GetPrivilegeValue().GetActualInstance().index());
    }
    for (const auto& c : r.GetConditions()) {
      conditions.push_back(c.GetConditionValue().GetActualInstance().index());
    }
  }
  EXPECT_EQ(selectors, (std::vector<size_t>{5, 7, 1, 2, 3, 6, 4}));
  EXPECT_EQ(privileges, (std::vector<size_t>{5, 4, 3, 2, 8, 6, 7, 6, 9, 10, 6, 1}));
  EXPECT_EQ(conditions, (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(rules[1].GetOverrideCheckoutDurationInSeconds(), int64_t{4294967296});
  EXPECT_TRUE(rules[1].HasOverrideEntitlementGrantDurationInSeconds());
  EXPECT_EQ(rules[2].GetOverrideEntitlementGrantDurationInSeconds(), 600);
}

// Every truncation of a valid policy fails cleanly, never crashes.
TEST(SecurityPolicy, EveryTruncationFailsCleanly) {
  const std::string text = WholePolicy();
  for (size_t n = 0; n < text.size(); ++n) {
    SecurityPolicy p;
    EXPECT_FALSE(Unmarshal(text.substr(0, n), p)) << n;
  }
}

}  // namespace
}  // namespace apiclient
