// Reads arbitrary text as the internal service's reveal answers and bodies
// (one-ofs chosen by "reveal_type", anything else kept whole) and as the
// directory-account listings and details. Whatever reads without error
// must write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/internal_accounts.h"
#include "apiclient/gen/lumidex_accounts.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::InternalSecretsRevealResponse>(text);
  RoundTrip<apiclient::InternalAppServiceAccountsRevealResponse>(text);
  RoundTrip<apiclient::InternalSecretsRevealRequest>(text);
  RoundTrip<apiclient::InternalAppServiceAccountsRevealRequest>(text);
  RoundTrip<apiclient::ListAllVemoLumidexAccountsForSecurityAdminResponse>(text);
  RoundTrip<apiclient::ListResourceGroupProjectVemoLumidexAccountsResponse>(text);
  RoundTrip<apiclient::ListVemoLumidexAccountCredentialVersionsResponse>(text);
  RoundTrip<apiclient::VemoLumidexAccountDetails>(text);
  return 0;
}
