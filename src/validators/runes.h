// Conversions between UTF-8 text and the code-point lists that the label
// checks work on. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace validators::detail {

// Bytes that are not valid UTF-8 read as U+FFFD, one per byte.
inline std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    text::DecodedRune r = text::DecodeRune(s.substr(i));
    out += r.rune;
    i += r.width;
  }
  return out;
}

inline std::string EncodeUTF8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) text::AppendRune(out, c);
  return out;
}

}  // namespace validators::detail
