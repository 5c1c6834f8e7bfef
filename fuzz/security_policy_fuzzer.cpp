// Reads arbitrary text as a security policy, a rule and each of a rule's
// unions (selector, privilege, condition). Whatever reads without error and
// can be written must read back from what was written and write the same
// bytes again.
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/privileges.h"
#include "apiclient/gen/security_policies.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apiclient;  // NOLINT: the generated records' namespace
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<SecurityPolicy>(text);
  RoundTrip<ListSecurityPoliciesResponse>(text);
  RoundTrip<SecurityPolicyRule>(text);
  RoundTrip<SecurityPolicyRuleResourceSelector>(text);
  RoundTrip<SecurityPolicyRulePrivilegeContainerPrivilegeValue>(text);
  RoundTrip<SecurityPolicyRuleCondition>(text);
  return 0;
}
