// Feeds arbitrary bytes to the RFC 3339 reader. Whatever it accepts must be
// writable again (the reader only accepts years 0 to 9999 and offsets below
// 24 hours, which is what the writer can express), and reading the written
// text must give back the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "timestamp/timestamp.h"

namespace {

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "rfc3339_fuzzer: %s for input %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

void Check(std::string_view input, const timestamp::Time& t,
           const errors::Result<std::string>& text) {
  if (!text) Fail(input, text.error().Message().c_str());
  auto again = timestamp::Parse(*text);
  if (!again) Fail(input, again.error().Message().c_str());
  if (*again != t || again->Offset() != t.Offset()) Fail(input, "round trip changed the time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto t = timestamp::Parse(input);
  if (!t) {
    // The message quotes the input; building it must not trip over any byte.
    (void)t.error().Message();
    return 0;
  }
  Check(input, *t, t->FormatRFC3339());
  // The seconds form drops the fraction and nothing else.
  auto secs = t->FormatRFC3339Seconds();
  Check(input, t->Add(-std::chrono::nanoseconds(t->Nanosecond())), secs);
  (void)t->String();
  return 0;
}
