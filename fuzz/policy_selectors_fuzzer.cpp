// Reads arbitrary text as each family of security-policy resource selectors
// and each of their unions. Whatever reads without error and can be written
// must read back from what was written and write the same bytes again.
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/policy_ad_selectors.h"
#include "apiclient/gen/policy_app_selectors.h"
#include "apiclient/gen/policy_database_selectors.h"
#include "apiclient/gen/policy_secret_selectors.h"
#include "apiclient/gen/policy_server_selectors.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apiclient;  // NOLINT: the generated records' namespace
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<SecurityPolicyRuleServerBasedResourceSelector>(text);
  RoundTrip<SecurityPolicyRuleResourceServerBasedResourceSubSelector>(text);
  RoundTrip<SelectorServerLabelAccountSelector>(text);
  RoundTrip<SecurityPolicyRuleDatabaseBasedResourceSelector>(text);
  RoundTrip<SecurityPolicyRuleDatabaseBasedResourceSubSelector>(text);
  RoundTrip<SecurityPolicySecretBasedResourceSelector>(text);
  RoundTrip<SecurityPolicySecretBasedResourceSelectorContainerSelector>(text);
  RoundTrip<SecurityPolicyRuleActiveDirectoryBasedResourceSelector>(text);
  RoundTrip<SecurityPolicyRuleActiveDirectoryBasedResourceSubSelector>(text);
  RoundTrip<SecurityPolicyActiveDirectoryServersSubSelector>(text);
  RoundTrip<SecurityPolicyRuleManagedSaaSAppBasedResourceSelector>(text);
  RoundTrip<SecurityPolicyRuleUnmanagedSaaSAppBasedResourceSelector>(text);
  RoundTrip<SecurityPolicyRuleVemoAppBasedResourceSelector>(text);
  RoundTrip<SecurityPolicyRuleVemoAppBasedResourceSubSelector>(text);
  return 0;
}
