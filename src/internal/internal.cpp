#include "internal/internal.h"

#include <climits>

namespace internal {

// Texts are the common case (nullable API fields); instantiate once here.
template std::string RemovePointer<std::string>(const std::string* p);

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

errors::Result<int64_t> ParseInt64(std::string_view s) {
  const auto syntax = [&] {
    return errors::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s));
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return errors::Fail(syntax());
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return errors::Fail(syntax());
    const int d = s[i] - '0';
    if (v < (INT64_MIN + d) / 10) {
      return errors::Fail(
          errors::Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(s)));
    }
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) {
      return errors::Fail(
          errors::Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(s)));
    }
    v = -v;
  }
  return v;
}

errors::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  if (s.empty()) {
    return errors::Fail(
        errors::Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s)));
  }
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') {
      return errors::Fail(
          errors::Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s)));
    }
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // As Go's parser: the range is judged where it is passed, before any
    // later character is looked at.
    if (v > (max - d) / 10) {
      return errors::Fail(
          errors::Errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s)));
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace internal
