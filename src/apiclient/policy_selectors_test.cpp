// The security-policy resource selectors: which _type values pick which
// slot of each union, what a union keeps of what it cannot place, and how
// the selector records write what they hold.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "apiclient/codec.h"
#include "apiclient/gen/policy_ad_selectors.h"
#include "apiclient/gen/policy_app_selectors.h"
#include "apiclient/gen/policy_database_selectors.h"
#include "apiclient/gen/policy_secret_selectors.h"
#include "apiclient/gen/policy_server_selectors.h"
#include "apiclient/gen/privileges.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

constexpr const char* kLookup = "failed to unmarshal JSON into map for the discriminator lookup";

struct Case {
  const char* input;
  const char* held;     // the slot filled afterwards: a variant's name, "Unknown" or ""
  const char* error;    // reading error, or its start followed by '*'; empty for success
  const char* written;  // Marshal afterwards; "!" and the error text when it fails
};

using testutil::Held;
using testutil::Written;

template <class U, size_t N>
void Check(const Case& c, const char* const (&names)[N]) {
  SCOPED_TRACE(c.input);
  U u;
  testutil::ExpectMessage(testutil::ErrorText(u.UnmarshalJSON(c.input)), c.error);
  EXPECT_EQ(Held(u, names), c.held);
  EXPECT_EQ(Written(u), c.written);
}

TEST(ServerSubSelector, SchemaNamesAndMappingValuesFillTheirSlots) {
  const char* const names[] = {"SelectorIndividualServer", "SelectorIndividualServerAccount",
                               "SelectorServerLabel"};
  const Case cases[] = {
      // Each variant writes back the _type it was read with; unknown keys go.
      {R"({"_type":"individual_server","server":{"id":"s1"},"x":1})", "SelectorIndividualServer",
       "", R"({"_type":"individual_server","server":{"id":"s1"}})"},
      {R"({"_type":"SelectorIndividualServer","server":{"id":"s1"}})", "SelectorIndividualServer",
       "", R"({"_type":"SelectorIndividualServer","server":{"id":"s1"}})"},
      {R"({"_type":"individual_server_account","server":{"id":"s"}})",
       "SelectorIndividualServerAccount", "",
       R"({"_type":"individual_server_account","server":{"id":"s"}})"},
      {R"({"_type":"SelectorIndividualServerAccount","server":{"id":"s"},"username":""})",
       "SelectorIndividualServerAccount", "",
       R"({"_type":"SelectorIndividualServerAccount","server":{"id":"s"},"username":""})"},
      {R"({"_type":"server_label","server_selector":{"labels":{"env":"prod","n":3}},)"
       R"("account_selector_type":"none","account_selector":{"_type":"none"}})",
       "SelectorServerLabel", "",
       R"({"_type":"server_label","account_selector":{"_type":"none"},)"
       R"("account_selector_type":"none","server_selector":{"labels":{"env":"prod","n":3}}})"},
      {R"({"_type":"SelectorServerLabel","account_selector":{}})", "SelectorServerLabel", "",
       R"({"_type":"SelectorServerLabel","account_selector":{},"account_selector_type":"",)"
       R"("server_selector":{}})"},
      // Numbers among the labels keep every digit.
      {R"({"_type":"server_label","server_selector":{"labels":{"big":9007199254740993,"f":1.5}},)"
       R"("account_selector":{}})",
       "SelectorServerLabel", "",
       R"({"_type":"server_label","account_selector":{},"account_selector_type":"",)"
       R"("server_selector":{"labels":{"big":9007199254740993,"f":1.5}}})"},
      // Exact and case-sensitive; anything else is kept whole.
      {R"({"_type":"Individual_server","server":{"id":"s"}})", "Unknown", "",
       R"({"_type":"Individual_server","server":{"id":"s"}})"},
      {R"({"_type":5,"b":1,"a":2})", "Unknown", "", R"({"_type":5,"a":2,"b":1})"},
      {R"({"_type":"","z":[1,{"y":2,"x":1}]})", "Unknown", "",
       R"({"_type":"","z":[1,{"x":1,"y":2}]})"},
      {R"({"server":{"id":"s"}})", "Unknown", "", R"({"server":{"id":"s"}})"},
      {"{}", "Unknown", "", "{}"},
      {"null", "", "", testutil::kNoDataWritten},
      {"[]", "", kLookup, testutil::kNoDataWritten},
      {R"("server_label")", "", kLookup, testutil::kNoDataWritten},
      {R"({"_type":)", "", kLookup, testutil::kNoDataWritten},
      // The selected variant fails: the slot stays empty, the message names
      // the union and the variant, and a nested union's message sits inside.
      {R"({"_type":"server_label","server_selector":"x"})", "",
       "failed to unmarshal SecurityPolicyRuleResourceServerBasedResourceSubSelector as "
       "SelectorServerLabel: json: cannot unmarshal string into field "
       "SelectorServerLabel.server_selector of type SelectorServerLabelServerSelector",
       testutil::kNoDataWritten},
      {R"({"_type":"server_label","account_selector":{"_type":"username","usernames":"u"}})", "",
       "failed to unmarshal SecurityPolicyRuleResourceServerBasedResourceSubSelector as "
       "SelectorServerLabel: failed to unmarshal SelectorServerLabelAccountSelector as "
       "SecurityPolicyUsernameAccountSelector: json: cannot unmarshal string into field "
       "SecurityPolicyUsernameAccountSelector.usernames of type list",
       testutil::kNoDataWritten},
      {R"({"_type":"server_label","account_selector":[]})", "",
       "failed to unmarshal SecurityPolicyRuleResourceServerBasedResourceSubSelector as "
       "SelectorServerLabel: failed to unmarshal JSON into map for the discriminator lookup",
       testutil::kNoDataWritten},
      {R"({"_type":"individual_server","server":{"id":7}})", "",
       "failed to unmarshal SecurityPolicyRuleResourceServerBasedResourceSubSelector as "
       "SelectorIndividualServer: json: cannot unmarshal number 7 into field NamedObject.id of "
       "type string",
       testutil::kNoDataWritten},
      // Only the first value is looked up: what follows it fails the second
      // reading, with the reader's own error.
      {R"({"_type":"server_label"} {})", "",
       "failed to unmarshal SecurityPolicyRuleResourceServerBasedResourceSubSelector as "
       "SelectorServerLabel: malformed JSON: *",
       testutil::kNoDataWritten},
      {R"({"_type":"other"} x)", "", "malformed JSON: *", testutil::kNoDataWritten},
  };
  for (const Case& c : cases) {
    Check<SecurityPolicyRuleResourceServerBasedResourceSubSelector>(c, names);
  }
}

TEST(ServerSubSelector, AServerLabelWithoutAnAccountSelectorReadsButCannotBeWritten) {
  for (const char* account : {"", R"(,"account_selector":null)"}) {
    SecurityPolicyRuleResourceServerBasedResourceSubSelector u;
    const std::string text = std::string(R"({"_type":"server_label")") + account + "}";
    ASSERT_TRUE(u.UnmarshalJSON(text)) << text;
    ASSERT_TRUE(u.SelectorServerLabel);
    EXPECT_EQ(Written(u), testutil::kNoDataWritten);
  }
}

TEST(AccountSelector, WithoutTypeGoesToUnknownAndComesBackUnchanged) {
  const char* const names[] = {"SecurityPolicyNoneAccountSelector",
                               "SecurityPolicyUsernameAccountSelector"};
  const Case cases[] = {
      {R"({"usernames":["root","ops"]})", "Unknown", "", R"({"usernames":["root","ops"]})"},
      {R"({"_type":"none"})", "SecurityPolicyNoneAccountSelector", "", R"({"_type":"none"})"},
      {R"({"_type":"SecurityPolicyNoneAccountSelector","usernames":["x"]})",
       "SecurityPolicyNoneAccountSelector", "", R"({"_type":"SecurityPolicyNoneAccountSelector"})"},
      {R"({"_type":"username","usernames":[]})", "SecurityPolicyUsernameAccountSelector", "",
       R"({"_type":"username","usernames":[]})"},
      {R"({"_type":"SecurityPolicyUsernameAccountSelector","usernames":null})",
       "SecurityPolicyUsernameAccountSelector", "",
       R"({"_type":"SecurityPolicyUsernameAccountSelector"})"},
      {R"({"_type":"None"})", "Unknown", "", R"({"_type":"None"})"},
      {R"({"_type":null})", "Unknown", "", R"({"_type":null})"},
  };
  for (const Case& c : cases) Check<SelectorServerLabelAccountSelector>(c, names);

  // A none selector without _type writes {} and reads back as Unknown.
  SelectorServerLabelAccountSelector u;
  u.SecurityPolicyNoneAccountSelector.emplace();
  EXPECT_EQ(Written(u), "{}");
  SelectorServerLabelAccountSelector back;
  ASSERT_TRUE(back.UnmarshalJSON("{}"));
  EXPECT_EQ(Held(back, names), "Unknown");
}

TEST(ActiveDirectorySubSelectors, SelectByTheirOwnValuesOnly) {
  const char* const names[] = {"SelectorActiveDirectoryServerLabel", "SelectorIndividualServer"};
  const Case cases[] = {
      {R"({"_type":"server_label","server_selector":{"labels":{"a":null}}})",
       "SelectorActiveDirectoryServerLabel", "",
       R"({"_type":"server_label","server_selector":{"labels":{"a":null}}})"},
      {R"({"_type":"SelectorActiveDirectoryServerLabel"})", "SelectorActiveDirectoryServerLabel",
       "", R"({"_type":"SelectorActiveDirectoryServerLabel","server_selector":{}})"},
      {R"({"_type":"individual_server","server":{"id":"s","missing":false}})",
       "SelectorIndividualServer", "",
       R"({"_type":"individual_server","server":{"id":"s","missing":false}})"},
      {R"({"_type":"SelectorIndividualServer"})", "SelectorIndividualServer", "",
       R"({"_type":"SelectorIndividualServer","server":{"id":""}})"},
      // The server-based union's value selects nothing here.
      {R"({"_type":"individual_server_account","server":{"id":"s"}})", "Unknown", "",
       R"({"_type":"individual_server_account","server":{"id":"s"}})"},
      {R"({"_type":"SERVER_LABEL"})", "Unknown", "", R"({"_type":"SERVER_LABEL"})"},
      {R"({"_type":7})", "Unknown", "", R"({"_type":7})"},
      {R"(["server_label"])", "", kLookup, testutil::kNoDataWritten},
      {R"({"_type":"server_label","server_selector":"prod"})", "",
       "failed to unmarshal SecurityPolicyActiveDirectoryServersSubSelector as "
       "SelectorActiveDirectoryServerLabel: json: cannot unmarshal string into field "
       "SelectorActiveDirectoryServerLabel.server_selector of type "
       "SelectorActiveDirectoryServerLabelServerSelector",
       testutil::kNoDataWritten},
      {R"({"_type":"individual_server","server":[]})", "",
       "failed to unmarshal SecurityPolicyActiveDirectoryServersSubSelector as "
       "SelectorIndividualServer: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : cases) Check<SecurityPolicyActiveDirectoryServersSubSelector>(c, names);

  const char* const resource[] = {"SecurityPolicyRuleActiveDirectoryResourceSelector"};
  const Case resource_cases[] = {
      {R"({"_type":"active_directory"})", resource[0], "", R"({"_type":"active_directory"})"},
      {R"({"_type":"SecurityPolicyRuleActiveDirectoryResourceSelector","shared_accounts":{}})",
       resource[0], "",
       R"({"_type":"SecurityPolicyRuleActiveDirectoryResourceSelector","shared_accounts":{}})"},
      {R"({"_type":"active_directory_based_resource"})", "Unknown", "",
       R"({"_type":"active_directory_based_resource"})"},
      {R"({"_type":"active_directory","individual_accounts":{"by_domain":"x"}})", "",
       "failed to unmarshal SecurityPolicyRuleActiveDirectoryBasedResourceSubSelector as "
       "SecurityPolicyRuleActiveDirectoryResourceSelector: json: cannot unmarshal string into "
       "field SecurityPolicyRuleActiveDirectoryIndividualAccountsSelector.by_domain of type list",
       testutil::kNoDataWritten},
  };
  for (const Case& c : resource_cases) {
    Check<SecurityPolicyRuleActiveDirectoryBasedResourceSubSelector>(c, resource);
  }
}

TEST(SecretSubSelector, FolderAndSecretSlots) {
  const char* const names[] = {"SecurityPolicyRuleSecretBasedResourceSecretFolderSelector",
                               "SecurityPolicyRuleSecretBasedResourceSecretSelector"};
  const Case cases[] = {
      {R"({"_type":"secret","secret":{"id":"k","name":"db","type":"secret"}})", names[1], "",
       R"({"_type":"secret","secret":{"id":"k","name":"db","type":"secret"}})"},
      {R"({"_type":"secret_folder","secret_folder":{"id":"f"}})", names[0], "",
       R"({"_type":"secret_folder","secret_folder":{"id":"f"}})"},
      {R"({"_type":"SecurityPolicyRuleSecretBasedResourceSecretSelector"})", names[1], "",
       R"({"_type":"SecurityPolicyRuleSecretBasedResourceSecretSelector","secret":{"id":""}})"},
      // The folder slot with the other variant's key: an empty folder, the key dropped.
      {R"({"_type":"secret_folder","secret":{"id":"k"}})", names[0], "",
       R"({"_type":"secret_folder","secret_folder":{"id":""}})"},
      {R"({"_type":"Secret"})", "Unknown", "", R"({"_type":"Secret"})"},
      {R"({"_type":"secret","secret":"k"})", "",
       "failed to unmarshal SecurityPolicySecretBasedResourceSelectorContainerSelector as "
       "SecurityPolicyRuleSecretBasedResourceSecretSelector: *",
       testutil::kNoDataWritten},
      {R"({"_type":"secret_folder","secret_folder":1})", "",
       "failed to unmarshal SecurityPolicySecretBasedResourceSelectorContainerSelector as "
       "SecurityPolicyRuleSecretBasedResourceSecretFolderSelector: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : cases) {
    Check<SecurityPolicySecretBasedResourceSelectorContainerSelector>(c, names);
  }
}

TEST(SecretSubSelector, TheFolderIsWrittenFirstWhenBothAreHeld) {
  SecurityPolicySecretBasedResourceSelectorContainerSelector u;
  ASSERT_TRUE(u.UnmarshalJSON(R"({"_type":"secret","secret":{"id":"k"}})"));
  // Reading into a union that holds something keeps its other slots.
  ASSERT_TRUE(u.UnmarshalJSON(R"({"_type":"secret_folder","secret_folder":{"id":"f"}})"));
  ASSERT_TRUE(u.SecurityPolicyRuleSecretBasedResourceSecretSelector);
  EXPECT_EQ(Written(u), R"({"_type":"secret_folder","secret_folder":{"id":"f"}})");
  EXPECT_EQ(u.GetActualInstance().index(), 1u);
}

TEST(DatabaseSubSelector, DatabaseValuesOnly) {
  const char* const names[] = {"SecurityPolicyRuleDatabaseResourceSelector"};
  const Case cases[] = {
      {R"({"_type":"database","database_accounts":[{"account_name_format":"STARTS_WITH",)"
       R"("value":"app"}],"database_connections":[]})",
       names[0], "",
       R"({"_type":"database","database_accounts":[{"account_name_format":"STARTS_WITH",)"
       R"("value":"app"}],"database_connections":[]})"},
      {R"({"_type":"SecurityPolicyRuleDatabaseResourceSelector"})", names[0], "",
       R"({"_type":"SecurityPolicyRuleDatabaseResourceSelector","database_accounts":null,)"
       R"("database_connections":null})"},
      // The outer selector's value and another letter case select nothing.
      {R"({"_type":"database_based_resource","selectors":[]})", "Unknown", "",
       R"({"_type":"database_based_resource","selectors":[]})"},
      {R"({"_type":"Database"})", "Unknown", "", R"({"_type":"Database"})"},
      {R"({"_type":"database","database_accounts":"all"})", "",
       "failed to unmarshal SecurityPolicyRuleDatabaseBasedResourceSubSelector as "
       "SecurityPolicyRuleDatabaseResourceSelector: json: cannot unmarshal string into field "
       "SecurityPolicyRuleDatabaseResourceSelector.database_accounts of type list",
       testutil::kNoDataWritten},
      {R"({"_type":"database","database_accounts":[{"account_name_format":1}]})", "",
       "failed to unmarshal SecurityPolicyRuleDatabaseBasedResourceSubSelector as "
       "SecurityPolicyRuleDatabaseResourceSelector: json: cannot unmarshal number 1 into field "
       "SecurityPolicyRuleDatabaseAccountsSelector.account_name_format of type "
       "SecurityPolicyRuleDatabaseAccountNameFormat",
       testutil::kNoDataWritten},
  };
  for (const Case& c : cases) Check<SecurityPolicyRuleDatabaseBasedResourceSubSelector>(c, names);
}

TEST(SubSelectors, AVariantBuiltWithoutTypeReadsBackIntoUnknown) {
  SecurityPolicyRuleDatabaseBasedResourceSubSelector db;
  db.SecurityPolicyRuleDatabaseResourceSelector.emplace().SetDatabaseAccounts({});
  const std::string text = Written(db);
  EXPECT_EQ(text, R"({"_type":"","database_accounts":[],"database_connections":null})");
  SecurityPolicyRuleDatabaseBasedResourceSubSelector back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.GetActualInstance().index(), 0u);
  EXPECT_EQ(Written(back), text);

  // With both slots filled the label selector comes first, as in field order.
  SecurityPolicyActiveDirectoryServersSubSelector ad;
  ad.SelectorIndividualServer.emplace().SetType("individual_server");
  ad.SelectorActiveDirectoryServerLabel.emplace().SetType("server_label");
  EXPECT_EQ(ad.GetActualInstance().index(), 1u);
  EXPECT_EQ(Written(ad), R"({"_type":"server_label","server_selector":{}})");
}

TEST(AppSubSelectors, EachUnionAcceptsOnlyItsOwnMappingValue) {
  const char* const saas[] = {"SelectorIndividualSaaSAppAccount"};
  const char* const vemo[] = {"SelectorIndividualVemoServiceAccount"};
  const Case managed[] = {
      {R"({"_type":"individual_managed_saas_app_account","service_account":{"id":"a"},)"
       R"("saas_app_instance":{"id":"i","type":"saas_app_instance","extra":1}})",
       saas[0], "",
       R"({"_type":"individual_managed_saas_app_account","saas_app_instance":{"id":"i",)"
       R"("type":"saas_app_instance"},"service_account":{"id":"a"}})"},
      {R"({"_type":"SelectorIndividualSaaSAppAccount"})", saas[0], "",
       R"({"_type":"SelectorIndividualSaaSAppAccount","service_account":{"id":""}})"},
      {R"({"_type":"individual_unmanaged_saas_app_account"})", "Unknown", "",
       R"({"_type":"individual_unmanaged_saas_app_account"})"},
      {R"({"_type":"individual_vemo_account"})", "Unknown", "",
       R"({"_type":"individual_vemo_account"})"},
      {R"({"_type":"individual_managed_saas_app_account","service_account":"a"})", "",
       "failed to unmarshal SecurityPolicyRuleManagedSaaSAppBasedResourceSubSelector as "
       "SelectorIndividualSaaSAppAccount: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : managed) {
    Check<SecurityPolicyRuleManagedSaaSAppBasedResourceSubSelector>(c, saas);
  }
  const Case unmanaged[] = {
      {R"({"_type":"individual_unmanaged_saas_app_account"})", saas[0], "",
       R"({"_type":"individual_unmanaged_saas_app_account","service_account":{"id":""}})"},
      {R"({"_type":"SelectorIndividualSaaSAppAccount"})", saas[0], "",
       R"({"_type":"SelectorIndividualSaaSAppAccount","service_account":{"id":""}})"},
      {R"({"_type":"individual_managed_saas_app_account"})", "Unknown", "",
       R"({"_type":"individual_managed_saas_app_account"})"},
      {R"({"_type":"individual_unmanaged_saas_app_account","saas_app_instance":[]})", "",
       "failed to unmarshal SecurityPolicyRuleUnmanagedSaaSAppBasedResourceSubSelector as "
       "SelectorIndividualSaaSAppAccount: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : unmanaged) {
    Check<SecurityPolicyRuleUnmanagedSaaSAppBasedResourceSubSelector>(c, saas);
  }
  const Case vemo_cases[] = {
      {R"({"_type":"individual_vemo_account","service_account":{"id":"v"}})", vemo[0], "",
       R"({"_type":"individual_vemo_account","service_account":{"id":"v"}})"},
      {R"({"_type":"SelectorIndividualVemoServiceAccount","saas_app_instance":{"id":"i"}})",
       vemo[0], "",
       R"({"_type":"SelectorIndividualVemoServiceAccount","service_account":{"id":""}})"},
      {R"({"_type":"SelectorIndividualSaaSAppAccount"})", "Unknown", "",
       R"({"_type":"SelectorIndividualSaaSAppAccount"})"},
      {R"({"_type":"individual_vemo_account","service_account":"v"})", "",
       "failed to unmarshal SecurityPolicyRuleVemoAppBasedResourceSubSelector as "
       "SelectorIndividualVemoServiceAccount: *",
       testutil::kNoDataWritten},
  };
  for (const Case& c : vemo_cases) {
    Check<SecurityPolicyRuleVemoAppBasedResourceSubSelector>(c, vemo);
  }
}

// A container carries its kind beside its union; the two are never compared,
// and a container whose union is empty cannot be written, nor anything that
// holds it.
TEST(Containers, KindIsNeverConsultedAndAnEmptySelectorFailsEveryEnclosingRecord) {
  SecurityPolicyRuleServerBasedResourceSelectorContainer c;
  ASSERT_TRUE(Unmarshal(
      R"({"selector_type":"server_label","selector":{"_type":"individual_server","server":{"id":"s"}}})",
      c));
  EXPECT_TRUE(c.GetSelector().SelectorIndividualServer);
  EXPECT_TRUE(c.GetSelectorType().IsValid());
  ASSERT_TRUE(Unmarshal(R"({"selector_type":"Server_Label"})", c));
  EXPECT_FALSE(c.GetSelectorType().IsValid());
  EXPECT_EQ(c.GetSelectorType().Value(), "Server_Label");

  const char* const empty_selectors[] = {R"({"selector_type":"database"})",
                                         R"({"selector_type":"database","selector":null})"};
  for (const char* text : empty_selectors) {
    SCOPED_TRACE(text);
    SecurityPolicyRuleDatabaseBasedResourceSelector outer;
    ASSERT_TRUE(Unmarshal(
        std::string(R"({"_type":"database_based_resource","selectors":[)") + text + "]}", outer));
    ASSERT_EQ(outer.GetSelectors().size(), 1u);
    auto written = outer.MarshalJSON();
    ASSERT_FALSE(written);
    EXPECT_TRUE(errors::Is(written.error(), ErrOneOfNoData()));
    EXPECT_EQ(outer.GetSelectors()[0].MarshalJSON().error().Message(),
              std::string(testutil::kNoDataWritten + 1));
    EXPECT_FALSE(outer.ToMap());
  }

  // A wrong selector fails the container and every record above it.
  SecurityPolicyRuleActiveDirectoryBasedResourceSelector ad;
  auto st =
      Unmarshal(R"({"selectors":[{"selector":{"_type":"active_directory","servers":{"selectors":[)"
                R"({"selector":{"_type":"server_label","server_selector":"x"}}]}}}]})",
                ad);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "failed to unmarshal SecurityPolicyRuleActiveDirectoryBasedResourceSubSelector as "
      "SecurityPolicyRuleActiveDirectoryResourceSelector: failed to unmarshal "
      "SecurityPolicyActiveDirectoryServersSubSelector as SelectorActiveDirectoryServerLabel: "
      "json: cannot unmarshal string into field SelectorActiveDirectoryServerLabel.server_selector "
      "of type SelectorActiveDirectoryServerLabelServerSelector");
}

// What new records write: required keys always (lists never set as null),
// optional keys only when present, also when empty.
TEST(SelectorRecords, WriteRequiredKeysAlwaysAndOptionalOnesWhenPresent) {
  EXPECT_EQ(Written(SecurityPolicyRuleDatabaseResourceSelector{}),
            R"({"_type":"","database_accounts":null,"database_connections":null})");
  EXPECT_EQ(Written(SecurityPolicyRuleServerBasedResourceSelector{}),
            R"({"_type":"","selectors":null})");
  EXPECT_EQ(Written(SecurityPolicySecretBasedResourceSelector{}.SetSelectors({})),
            R"({"_type":"","selectors":[]})");
  EXPECT_EQ(Written(SelectorActiveDirectoryServerLabel{}), R"({"_type":"","server_selector":{}})");
  EXPECT_EQ(Written(SecurityPolicyRuleActiveDirectoryServersSelector{}), "{}");
  EXPECT_EQ(
      Written(
          SecurityPolicyActiveDirectorySpecificAccountSubSelector{}.SetAccountName("").SetMissing(
              false)),
      R"({"account_name":"","account_sid":"","domain":"","missing":false})");
  EXPECT_EQ(Written(SelectorIndividualSaaSAppAccountSaasAppInstance{}.SetId("i")), R"({"id":"i"})");
  EXPECT_EQ(Written(SelectorIndividualSaaSAppAccount{}),
            R"({"_type":"","service_account":{"id":""}})");

  // Keys in byte order, whatever the declaration order.
  SecurityPolicyRuleActiveDirectoryResourceSelector r;
  r.SetType("active_directory")
      .SetSshServers({})
      .SetServers({})
      .SetSharedAccounts({})
      .SetIndividualAccounts({});
  EXPECT_EQ(Written(r), R"({"_type":"active_directory","individual_accounts":{},"servers":{},)"
                        R"("shared_accounts":{},"ssh_servers":{}})");

  // An optional list read empty stays present; read null it is absent.
  SecurityPolicyRuleActiveDirectoryIndividualAccountsSelector ia;
  ASSERT_TRUE(Unmarshal(R"({"by_domain":[]})", ia));
  EXPECT_TRUE(ia.HasByDomain());
  EXPECT_EQ(Written(ia), R"({"by_domain":[]})");
  ASSERT_TRUE(Unmarshal(R"({"by_domain":null})", ia));
  EXPECT_FALSE(ia.HasByDomain());
  EXPECT_EQ(Written(ia), "{}");

  // A required list never set: no list, yet the flag is true.
  EXPECT_EQ(SecurityPolicyRuleDatabaseBasedResourceSelector{}.GetSelectorsOk(),
            std::make_pair(
                static_cast<std::vector<SecurityPolicyRuleDatabaseBasedResourceSelectorContainer>*>(
                    nullptr),
                true));
}

TEST(SelectorRecords, AbsentLabelsGiveAnEmptyMapAndFalse) {
  SelectorServerLabelServerSelector s;
  auto [labels, ok] = s.GetLabelsOk();
  ASSERT_NE(labels, nullptr);
  EXPECT_TRUE(labels->empty());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(s.HasLabels());
  EXPECT_EQ(Written(s), "{}");

  s.SetLabels(AnyMap{});
  EXPECT_TRUE(s.HasLabels());
  EXPECT_TRUE(s.GetLabelsOk().second);
  EXPECT_EQ(Written(s), R"({"labels":{}})");

  SelectorActiveDirectoryServerLabelServerSelector ad;
  ASSERT_TRUE(Unmarshal(R"({"labels":{"k":[1,"x",true]}})", ad));
  EXPECT_EQ(ad.GetLabelsOk().first, &**ad.Labels);
  EXPECT_TRUE(ad.GetLabelsOk().second);
  ASSERT_TRUE(Unmarshal(R"({"labels":null})", ad));
  EXPECT_FALSE(ad.HasLabels());
  EXPECT_FALSE(ad.GetLabelsOk().second);
}

TEST(SelectorRecords, ReadingRules) {
  // A key given twice: the later value wins. Keys match in any letter case.
  SecurityPolicyRuleDatabaseAccountsSelector a;
  ASSERT_TRUE(Unmarshal(R"({"value":"a","VALUE":"b","Account_Name_Format":"starts_with"})", a));
  EXPECT_EQ(a.GetValue(), "b");
  SecurityPolicyRuleDatabaseAccountsSelector twice;
  ASSERT_TRUE(Unmarshal(R"({"value":"c","value":"d"})", twice));
  EXPECT_EQ(twice.GetValue(), "d");
  // Enumerations keep any text; the table only answers IsValid.
  EXPECT_EQ(a.GetAccountNameFormat().Value(), "starts_with");
  EXPECT_FALSE(a.GetAccountNameFormat().IsValid());
  EXPECT_TRUE(SecurityPolicyRuleDatabaseAccountNameFormat("STARTS_WITH").IsValid());
  EXPECT_EQ(Written(a), R"({"account_name_format":"starts_with","value":"b"})");
  ASSERT_TRUE(Unmarshal(R"({"account_name_format":null})", a));
  EXPECT_EQ(a.GetAccountNameFormat().Value(), "");

  // Free text where the database selectors have an enumeration.
  SecurityPolicyRuleActiveDirectoryIndividualAccountsSelectorByCondition cond;
  ASSERT_TRUE(Unmarshal(R"({"account_name_format":"whatever","value":"x"})", cond));
  EXPECT_EQ(cond.GetAccountNameFormat(), "whatever");

  // Bytes that are not UTF-8 are written as U+FFFD.
  SelectorIndividualServerAccount acc;
  acc.SetUsername("r\xffot").SetType("individual_server_account");
  EXPECT_EQ(Written(acc),
            R"({"_type":"individual_server_account","server":{"id":""},"username":"r\ufffdot"})");
  SelectorIndividualServerAccount read;
  ASSERT_TRUE(Unmarshal("{\"username\":\"r\xc3\"}", read));
  EXPECT_EQ(read.GetUsername(), "r\xef\xbf\xbd");

  // A wrong JSON type fails with the reader's error; the rest is still read.
  SecurityPolicySecretBasedResourceSelectorContainer c;
  auto st = Unmarshal(R"({"selector_type":5,"selector":{"_type":"secret"}})", c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrWrongType()));
  EXPECT_TRUE(c.GetSelector().SecurityPolicyRuleSecretBasedResourceSecretSelector);
}

// A setter of an included record returns the included record, so a chain
// goes on with its fields only.
TEST(PolicyRecords, TheIncludedRecordsSetterReturnsTheIncludedRecord) {
  SecurityPolicySecretPrivilege p;
  static_assert(std::is_same_v<decltype(p.SetType("secret")), SecurityPolicyPrivilege&>);
  static_assert(std::is_same_v<decltype(p.SetList(true)), SecurityPolicySecretPrivilege&>);
  EXPECT_EQ(&p.SetType("secret"), static_cast<SecurityPolicyPrivilege*>(&p));
  EXPECT_EQ(p.GetType().Value(), "secret");
}

}  // namespace
}  // namespace apiclient
