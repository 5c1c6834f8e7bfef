// Feeds arbitrary bytes to the account state reader. A text either reads or
// fails with an error value; what reads renders to a file that reads back
// and renders to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local/state/state.h"

namespace {

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "statefile_fuzzer: %s for input %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto st = local::state::ParseState(input);
  if (!st) {
    (void)st.error().Message();
    return 0;
  }
  (void)st->Current();
  (void)st->Find("acme", "acme.example:443");
  auto rendered = st->Render();
  if (!rendered) Fail(input, "a state that reads does not render");
  auto again = local::state::ParseState(*rendered);
  if (!again) Fail(input, "the rendered file does not read back");
  auto twice = again->Render();
  if (!twice || *twice != *rendered) Fail(input, "rendering is not stable");
  return 0;
}
