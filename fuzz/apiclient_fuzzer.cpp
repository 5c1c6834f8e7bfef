// Reads arbitrary text as generated records (every field kind, one-of
// records by discriminator and by trial). Whatever reads without error must
// write, read back and write again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/errors.h"
#include "apiclient/gen/fixture.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T first;
  if (!apiclient::Unmarshal(text, first)) return;
  auto written = apiclient::Marshal(first);
  if (!written) return;  // an empty one-of, a time out of range
  T second;
  auto again = apiclient::Unmarshal(*written, second);
  if (!again) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", written->c_str(),
                 again.error().Message().c_str());
    std::abort();
  }
  auto rewritten = apiclient::Marshal(second);
  if (!rewritten || *rewritten != *written) {
    std::fprintf(stderr, "not stable:\n%s\n%s\n", written->c_str(),
                 rewritten ? rewritten->c_str() : rewritten.error().Message().c_str());
    std::abort();
  }
}

}  // namespace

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
