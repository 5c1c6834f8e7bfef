// Reads arbitrary text as the server agent's answers and requests: the
// account policies with their absent, null or present passwords, the reveal
// format chosen by its discriminator, the token refresh and the sync answer.
// Whatever reads without error must write, read back and write again to the
// same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/agent.h"
#include "apiclient/gen/server_account_state.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::ServerAccountStateResponse>(text);
  RoundTrip<apiclient::RevealFormatOptions>(text);
  RoundTrip<apiclient::ServerAccountStateRequest>(text);
  RoundTrip<apiclient::RefreshServerTokenRequest>(text);
  RoundTrip<apiclient::RefreshServerTokenResponse>(text);
  RoundTrip<apiclient::ServerSyncResponse>(text);
  RoundTrip<apiclient::ServerEventBatchRequest>(text);
  return 0;
}
