// Feeds arbitrary bytes to the HTTP date reader. Whatever it accepts is an
// instant in UTC within the years it can name (1 to 9999), on a whole
// second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "timestamp/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto t = timestamp::ParseHTTPDate(input);
  if (!t) {
    (void)t.error().Message();  // quotes the input
    return 0;
  }
  if (t->Offset() != 0 || t->Nanosecond() != 0) std::abort();
  if (!t->FormatRFC3339()) std::abort();
  return 0;
}
