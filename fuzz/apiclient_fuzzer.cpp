// Reads arbitrary text as generated records (every field kind, one-of
// records by discriminator and by trial). Whatever reads without error must
// write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/errors.h"
#include "apiclient/gen/fixture.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apigen_fixture::Kinds>(text);
  RoundTrip<apigen_fixture::Shape>(text);
  RoundTrip<apigen_fixture::Token>(text);
  RoundTrip<apigen_fixture::ServerPrivilege>(text);
  RoundTrip<apiclient::NamedObject>(text);
  apigen_fixture::Kinds strict;
  (void)apiclient::StrictUnmarshal(text, strict);
  return 0;
}
