// Reads arbitrary text as the attribute answers: user and group attributes
// whose value is told apart by trial, their conflicts, the attribute
// options and the group lists. Whatever reads without error must write,
// read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/attributes.h"
#include "apiclient/gen/groups.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::TeamUserAttributeAttributeValue>(text);
  RoundTrip<apiclient::ListUserAttributesResponse>(text);
  RoundTrip<apiclient::ListGroupAttributesResponse>(text);
  RoundTrip<apiclient::ListTeamUserAttributeConflictsResponse>(text);
  RoundTrip<apiclient::ListAttributeOptionsResponse>(text);
  RoundTrip<apiclient::ListGroupsResponse>(text);
  return 0;
}
