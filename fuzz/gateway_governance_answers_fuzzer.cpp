// Reads arbitrary text as the gateway setup tokens (details chosen by
// "Type"), the gateway lists and status reports, and the governance answers:
// bare arrays of containers and resources chosen by their type keys, and
// campaign results. Whatever reads without error must write, read back and
// write again to the same bytes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "apiclient/gen/gateway_agents.h"
#include "apiclient/gen/governance.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::GatewaySetupToken>(text);
  RoundTrip<apiclient::ListGatewaySetupTokensResponse>(text);
  RoundTrip<apiclient::ListGatewaysResponse>(text);
  RoundTrip<apiclient::GatewayStatusReport>(text);
  RoundTrip<std::vector<apiclient::GovernanceContainer>>(text);
  RoundTrip<std::vector<apiclient::GovernanceResource>>(text);
  RoundTrip<apiclient::GovernanceCampaignResults>(text);
  return 0;
}
