// Feeds arbitrary bytes to the form-query decoder. A decoded query must
// encode to a text that decodes to the same pairs, sorted by key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "urlparse/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto q = urlparse::ParseQuery(input);
  if (!q) return 0;
  auto again = urlparse::ParseQuery(urlparse::EncodeQuery(*q));
  std::stable_sort(q->begin(), q->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!again || *again != *q) {
    std::fprintf(stderr, "urlquery_fuzzer: round trip changed the pairs for input %.*s\n",
                 static_cast<int>(input.size()), input.data());
    std::abort();
  }
  return 0;
}
