// UTF-8 decoding and encoding with the rules the quoting and JSON code need:
// a byte that does not start a valid, shortest-form sequence of a scalar
// value (no surrogates, nothing above U+10FFFF) decodes alone as an error of
// width one, so callers can escape or replace it byte by byte. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kRuneError when !valid
  size_t width;   // bytes consumed: 1 for an invalid byte, 0 only for empty input
  bool valid;
};

// Decodes the first character of s. Empty input gives {kRuneError, 0, false};
// an invalid or truncated sequence gives {kRuneError, 1, false}. An encoded
// U+FFFD is valid.
DecodedRune DecodeRune(std::string_view s);

// The number of characters in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// True for scalar values: at most U+10FFFF and not a surrogate.
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// True for characters that show as themselves: letters, marks, numbers,
// punctuation and symbols (Unicode general category), plus the ASCII space.
// Narrower than u_isprint, which also admits other spaces (U+00A0, U+3000)
// and separators (U+2028) that would hide in quoted or logged text.
bool IsPrint(char32_t r);

// IsPrint, plus every space separator (U+00A0, U+3000, ...): the
// characters that a terminal shows as themselves or as blank space.
bool IsGraphic(char32_t r);

// Appends the UTF-8 form of r; a value that is not a scalar value is written
// as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace text
