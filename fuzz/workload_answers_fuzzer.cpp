// Reads arbitrary text as the answers of the workload identity operations
// (connections and their listing, authorization details, the issuer answer,
// API keys with and without secret, validation metadata, roles, the 428
// error). Whatever reads without error must write, read back and write again
// to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/workload_api_keys.h"
#include "apiclient/gen/workload_connections.h"
#include "apiclient/gen/workload_roles.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace apiclient;
  RoundTrip<WorkloadConnection>(text);
  RoundTrip<ListWorkloadConnectionsResponse>(text);
  RoundTrip<WorkloadConnectionAuthzDetails>(text);
  RoundTrip<WorkloadConnectionBecomeIssuerResponse>(text);
  RoundTrip<WorkloadConnectionAPIKey>(text);
  RoundTrip<WorkloadConnectionAPIKeyWithSecret>(text);
  RoundTrip<ListWorkloadConnectionAPIKeys>(text);
  RoundTrip<WorkloadConnectionAPIKeyValidationMetadata>(text);
  RoundTrip<WorkloadRole>(text);
  RoundTrip<WorkloadRoleWithServerUsername>(text);
  RoundTrip<ListWorkloadRolesResponse>(text);
  RoundTrip<WorkloadRoleAuthzDetails>(text);
  RoundTrip<PreconditionRequiredResponse>(text);
  return 0;
}
