// The character classes of RFC 3986 that the parser and the redactor of
// this package share, and the scheme both find at a text's start.
#pragma once

#include <cstddef>
#include <string_view>

namespace urlparse::detail {

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsSchemeChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// The scheme's length when text opens with ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." ) ":" (the colon not counted), else 0.
constexpr size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ':') return i;
    if (!IsSchemeChar(text[i])) return 0;
  }
  return 0;
}

}  // namespace urlparse::detail
