// Reads arbitrary text as the server-account password policy, whose
// formatted password is chosen by the keys of the object, and as the SaaS
// account lists, details and credential verifications. Whatever reads
// without error must write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/saas_app_accounts.h"
#include "apiclient/gen/server_account_passwords.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::ServerAccountPasswordFormattedPassword>(text);
  RoundTrip<apiclient::ServerAccountPolicyPassword>(text);
  RoundTrip<apiclient::ListSaasCredentialVerificationsResponse>(text);
  RoundTrip<apiclient::ListResourceGroupProjectSaasAppAccountsResponse>(text);
  RoundTrip<apiclient::SaasAppAccountDetails>(text);
  return 0;
}
