// Reads arbitrary text as the access report answers and targets, whose
// forms are chosen by what each reads and writes back, and as the resource
// group, relationship and random-password answers. Whatever reads without
// error must write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/access_reports.h"
#include "apiclient/gen/random_passwords.h"
#include "apiclient/gen/resource_groups.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::AccessReportDetails>(text);
  RoundTrip<apiclient::AccessReportCreateTarget>(text);
  RoundTrip<apiclient::AccessReport>(text);
  RoundTrip<apiclient::ListAccessReportsResponse>(text);
  RoundTrip<apiclient::RelationshipInUseConflict>(text);
  RoundTrip<apiclient::ListResourceGroupsResponse>(text);
  RoundTrip<apiclient::RandomPasswordCreateResponse>(text);
  return 0;
}
