// One selector of each family with every sub-selector kind and an object
// that no variant takes at each union level: read, written back byte for
// byte, and read again to the same record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/policy_ad_selectors.h"
#include "apiclient/gen/policy_app_selectors.h"
#include "apiclient/gen/policy_database_selectors.h"
#include "apiclient/gen/policy_secret_selectors.h"
#include "apiclient/gen/policy_server_selectors.h"

namespace apiclient {
namespace {

// Reads text (already in the written form: compact, keys in byte order)
// into a selector, checks it is written back unchanged and reads back to
// the same text again. Returns the selector for further checks.
template <class Selector>
Selector RoundTrip(const std::string& text) {
  Selector s;
  auto st = Unmarshal(text, s);
  EXPECT_TRUE(st) << st.error().Message();
  auto written = Marshal(s);
  EXPECT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written.value_or(""), text);
  Selector again;
  EXPECT_TRUE(Unmarshal(written.value_or(""), again));
  EXPECT_EQ(Marshal(again).value_or(""), text);
  return s;
}

// The slot each container's union holds: the variant's place (1 for the
// first), or 0 for Unknown.
template <class Selector>
std::vector<size_t> Slots(const Selector& s) {
  std::vector<size_t> out;
  for (const auto& c : s.GetSelectors()) {
    const size_t i = c.GetSelector().GetActualInstance().index();
    EXPECT_TRUE(i != 0 || c.GetSelector().Unknown.has_value());
    out.push_back(i);
  }
  return out;
}

TEST(PolicySelectorFixtures, Servers) {
  const std::string text =
      R"({"_type":"server_based_resource","selectors":[)"
      R"({"selector":{"_type":"individual_server","server":{"id":"s1","name":"web"}},)"
      R"("selector_type":"individual_server"},)"
      R"({"selector":{"_type":"SelectorIndividualServerAccount","server":{"id":"s2"},)"
      R"("username":"deploy"},"selector_type":"individual_server_account"},)"
      R"({"selector":{"_type":"server_label","account_selector":{"_type":"none"},)"
      R"("account_selector_type":"none",)"
      R"("server_selector":{"labels":{"big":9007199254740993,"env":"prod","on":true}}},)"
      R"("selector_type":"server_label"},)"
      R"({"selector":{"_type":"SelectorServerLabel",)"
      R"("account_selector":{"_type":"username","usernames":["root"]},)"
      R"("account_selector_type":"username","server_selector":{"labels":{}}},)"
      R"("selector_type":"server_label"},)"
      R"({"selector":{"_type":"server_label","account_selector":{"usernames":["ops"]},)"
      R"("account_selector_type":"username","server_selector":{}},"selector_type":"server_label"},)"
      R"({"selector":{"_type":"server_group","servers":[{"id":"s3"}]},)"
      R"("selector_type":"server_group"}]})";
  const auto s = RoundTrip<SecurityPolicyRuleServerBasedResourceSelector>(text);
  EXPECT_EQ(Slots(s), (std::vector<size_t>{1, 2, 3, 3, 3, 0}));
  const auto& sel = s.GetSelectors();
  ASSERT_EQ(sel.size(), 6u);
  EXPECT_EQ(
      sel[2].GetSelector().SelectorServerLabel->GetAccountSelector().GetActualInstance().index(),
      1u);
  EXPECT_EQ(
      sel[3].GetSelector().SelectorServerLabel->GetAccountSelector().GetActualInstance().index(),
      2u);
  EXPECT_TRUE(sel[4].GetSelector().SelectorServerLabel->GetAccountSelector().Unknown);
  EXPECT_FALSE(sel[4].GetSelector().SelectorServerLabel->GetServerSelector().HasLabels());
  EXPECT_TRUE(sel[3].GetSelector().SelectorServerLabel->GetServerSelector().HasLabels());
}

TEST(PolicySelectorFixtures, Databases) {
  const std::string text =
      R"({"_type":"database_based_resource","selectors":[)"
      R"({"selector":{"_type":"database","database_accounts":[)"
      R"({"account_name_format":"STARTS_WITH","value":"app"},)"
      R"({"account_name_format":"EQUALS","value":"admin"}],)"
      R"("database_connections":[{"id":"c1","type":"database_connection"}]},)"
      R"("selector_type":"database"},)"
      R"({"selector":{"_type":"SecurityPolicyRuleDatabaseResourceSelector",)"
      R"("database_accounts":[],"database_connections":null},"selector_type":"database"},)"
      R"({"selector":{"_type":"database_based_resource","x":1.5},"selector_type":"database"}]})";
  const auto s = RoundTrip<SecurityPolicyRuleDatabaseBasedResourceSelector>(text);
  EXPECT_EQ(Slots(s), (std::vector<size_t>{1, 1, 0}));
}

TEST(PolicySelectorFixtures, Secrets) {
  const std::string text =
      R"({"_type":"secret_based_resource","selectors":[)"
      R"({"selector":{"_type":"secret","secret":{"id":"k1","name":"api \u003ckey\u003e"}},)"
      R"("selector_type":"secret"},)"
      R"({"selector":{"_type":"secret_folder","secret_folder":{"id":"f1","missing":true}},)"
      R"("selector_type":"secret_folder"},)"
      R"({"selector":{"_type":"SecurityPolicyRuleSecretBasedResourceSecretFolderSelector",)"
      R"("secret_folder":{"id":"f2"}},"selector_type":""},)"
      R"({"selector":{"_type":"secret_template","id":"t"},"selector_type":"secret_template"}]})";
  const auto s = RoundTrip<SecurityPolicySecretBasedResourceSelector>(text);
  EXPECT_EQ(Slots(s), (std::vector<size_t>{2, 1, 1, 0}));
}

TEST(PolicySelectorFixtures, ActiveDirectory) {
  const std::string text =
      R"({"_type":"active_directory_based_resource","selectors":[)"
      R"({"selector":{"_type":"active_directory",)"
      R"("individual_accounts":{"by_condition":{"account_name_format":"starts_with",)"
      R"("value":"svc_"},"by_domain":["corp.example"]},)"
      R"("servers":{"selectors":[)"
      R"({"selector":{"_type":"server_label","server_selector":{"labels":{"os":"windows"}}},)"
      R"("selector_type":"server_label"},)"
      R"({"selector":{"_type":"individual_server","server":{"id":"s1"}},)"
      R"("selector_type":"individual_server"},)"
      R"({"selector":{"_type":"individual_server_account","server":{"id":"s2"}},)"
      R"("selector_type":"individual_server"}]},)"
      R"("shared_accounts":{"by_domain":[],"by_matching_names":["admin*"],)"
      R"("specific_accounts":[{"account_name":"Administrator","account_sid":"S-1-5-21-1-500",)"
      R"("domain":"corp.example","missing":false}]},)"
      R"("ssh_servers":{}},"selector_type":"active_directory"},)"
      R"({"selector":{"_type":"SecurityPolicyRuleActiveDirectoryResourceSelector"},)"
      R"("selector_type":"active_directory"},)"
      R"({"selector":{"_type":"ldap","base":"dc=corp"},"selector_type":"active_directory"}]})";
  const auto s = RoundTrip<SecurityPolicyRuleActiveDirectoryBasedResourceSelector>(text);
  EXPECT_EQ(Slots(s), (std::vector<size_t>{1, 1, 0}));
  const auto& ad =
      *s.GetSelectors()[0].GetSelector().SecurityPolicyRuleActiveDirectoryResourceSelector;
  std::vector<size_t> servers;
  for (const auto& c : ad.GetServers().GetSelectors()) {
    servers.push_back(c.GetSelector().GetActualInstance().index());
  }
  EXPECT_EQ(servers, (std::vector<size_t>{1, 2, 0}));
  EXPECT_TRUE(ad.HasSshServers());
  EXPECT_FALSE(ad.GetSshServers().HasSelectors());
}

TEST(PolicySelectorFixtures, Applications) {
  const std::string managed =
      R"({"_type":"managed_saas_app_based_resource","selectors":[)"
      R"({"selector":{"_type":"individual_managed_saas_app_account",)"
      R"("saas_app_instance":{"id":"i1","missing":false,"name":"crm","type":"saas_app_instance"},)"
      R"("service_account":{"id":"a1","name":"bot","type":"managed_saas_app_account"}},)"
      R"("selector_type":"individual_managed_saas_app_account"},)"
      R"({"selector":{"_type":"SelectorIndividualSaaSAppAccount","service_account":{"id":"a2"}},)"
      R"("selector_type":"individual_managed_saas_app_account"},)"
      R"({"selector":{"_type":"individual_unmanaged_saas_app_account",)"
      R"("service_account":{"id":"a3"}},"selector_type":"individual_managed_saas_app_account"}]})";
  EXPECT_EQ(Slots(RoundTrip<SecurityPolicyRuleManagedSaaSAppBasedResourceSelector>(managed)),
            (std::vector<size_t>{1, 1, 0}));

  const std::string unmanaged =
      R"({"_type":"unmanaged_saas_app_based_resource","selectors":[)"
      R"({"selector":{"_type":"individual_unmanaged_saas_app_account",)"
      R"("saas_app_instance":{"id":"i1"},"service_account":{"id":"a1"}},)"
      R"("selector_type":"individual_unmanaged_saas_app_account"},)"
      R"({"selector":{"_type":"SelectorIndividualSaaSAppAccount","service_account":{"id":"a2"}},)"
      R"("selector_type":"individual_unmanaged_saas_app_account"},)"
      R"({"selector":{"_type":"individual_managed_saas_app_account",)"
      R"("service_account":{"id":"a3"}},"selector_type":"individual_unmanaged_saas_app_account"}]})";
  EXPECT_EQ(Slots(RoundTrip<SecurityPolicyRuleUnmanagedSaaSAppBasedResourceSelector>(unmanaged)),
            (std::vector<size_t>{1, 1, 0}));

  const std::string vemo =
      R"({"_type":"vemo_app_based_resource","selectors":[)"
      R"({"selector":{"_type":"individual_vemo_account","service_account":{"id":"v1"}},)"
      R"("selector_type":"individual_vemo_account"},)"
      R"({"selector":{"_type":"SelectorIndividualVemoServiceAccount",)"
      R"("service_account":{"id":"v2","missing":true}},"selector_type":"individual_vemo_account"},)"
      R"({"selector":{"_type":"SelectorIndividualSaaSAppAccount","service_account":{"id":"v3"}},)"
      R"("selector_type":"individual_vemo_account"}]})";
  EXPECT_EQ(Slots(RoundTrip<SecurityPolicyRuleVemoAppBasedResourceSelector>(vemo)),
            (std::vector<size_t>{1, 1, 0}));
}

}  // namespace
}  // namespace apiclient
