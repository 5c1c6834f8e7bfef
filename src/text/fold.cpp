#include "text/fold.h"

#include <unicode/uchar.h>

#include "text/utf8.h"

namespace text {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out.push_back(s.front());
    } else if (d.rune < 0x80) {
      char c = static_cast<char>(d.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

namespace {
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune x = DecodeRune(a);
    DecodedRune y = DecodeRune(b);
    if (x.rune != y.rune && Fold(x.rune) != Fold(y.rune)) return false;
    a.remove_prefix(x.width);
    b.remove_prefix(y.width);
  }
  return a.empty() && b.empty();
}

}  // namespace text
