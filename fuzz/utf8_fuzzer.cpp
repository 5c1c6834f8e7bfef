// Feeds arbitrary bytes to the UTF-8 decoder and checks it against ICU's:
// both must agree on every valid character (value and length), an invalid
// byte decodes alone as U+FFFD, and a valid character encodes back to the
// very bytes it came from.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace {

[[noreturn]] void Fail(size_t at, const char* what) {
  std::fprintf(stderr, "utf8_fuzzer: %s at byte %zu\n", what, at);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++runes) {
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    int32_t j = static_cast<int32_t>(i);
    UChar32 icu;
    U8_NEXT(data, j, static_cast<int32_t>(size), icu);
    const size_t icu_width = static_cast<size_t>(j) - i;
    if (r.valid) {
      if (icu < 0 || static_cast<char32_t>(icu) != r.rune || icu_width != r.width) {
        Fail(i, "valid here, not so for ICU");
      }
      std::string again;
      text::AppendRune(again, r.rune);
      if (again != s.substr(i, r.width)) Fail(i, "does not encode back to its bytes");
    } else {
      if (icu >= 0) Fail(i, "ICU decodes what was called invalid");
      if (r.width != 1 || r.rune != text::kRuneError) Fail(i, "invalid byte not taken alone");
    }
    if (r.width == 0) Fail(i, "no progress");
    i += r.width;
  }
  if (text::RuneCount(s) != runes) Fail(size, "RuneCount disagrees with decoding");
  return 0;
}
