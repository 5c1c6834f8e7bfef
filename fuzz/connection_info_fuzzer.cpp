// Reads arbitrary text as a connection-information answer, its hop and
// credential details and the cloud instance facts, whose variants are
// chosen by the keys of the object. Whatever reads without error must
// write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/cloud_info.h"
#include "apiclient/gen/connection_info.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::ConnectionInfoResponse>(text);
  RoundTrip<apiclient::ConnectionInfoRequest>(text);
  RoundTrip<apiclient::ConnectionHopHopDetails>(text);
  RoundTrip<apiclient::CredentialDetails>(text);
  RoundTrip<apiclient::CloudInfo>(text);
  return 0;
}
