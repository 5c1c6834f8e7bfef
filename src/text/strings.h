// Small text helpers for reading what a person typed or a file holds: white
// space trimmed at both ends, decimal integers. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

// Whether c is ASCII white space (space, tab, line feed, vertical tab, form
// feed, carriage return).
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// A decimal integer (an optional sign, then digits only; leading zeros
// allowed) within [min, max]; nothing for any other text, the empty text and
// values past the 64-bit range included.
std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max);

}  // namespace text
