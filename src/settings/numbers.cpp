#include "settings/numbers.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace settings {
namespace {

errors::Error SyntaxError(std::string_view s) {
  return errors::Errorf("parsing %q: invalid syntax", std::string(s));
}
errors::Error RangeError(std::string_view s) {
  return errors::Errorf("parsing %q: value out of range", std::string(s));
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the "_" in s (a number with base prefix rules) each stand between
// two digits, or between the prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number text; `whole` is the text errors name.
errors::Result<uint64_t> ParseMagnitude(std::string_view s, int base, uint64_t max,
                                        std::string_view whole) {
  if (s.empty()) return errors::Fail(SyntaxError(whole));
  const std::string_view digits_of = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
      }
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return errors::Fail(SyntaxError(whole));
    }
    if (d >= base) return errors::Fail(SyntaxError(whole));
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return errors::Fail(RangeError(whole));
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(digits_of)) return errors::Fail(SyntaxError(whole));
  return n;
}

}  // namespace

errors::Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseMagnitude(s, base, max, s);
}

errors::Result<int64_t> ParseInt(std::string_view s, int base) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << 63;  // |min int64|
  auto n = ParseMagnitude(digits, base, negative ? limit : limit - 1, s);
  if (!n) return errors::Fail(n.error());
  if (negative)
    return *n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*n);
  return static_cast<int64_t>(*n);
}

errors::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return errors::Fail(SyntaxError(s));
}

errors::Result<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return errors::Fail(RangeError(s));
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return errors::Fail(SyntaxError(s));
  }
  return v;
}

}  // namespace settings
