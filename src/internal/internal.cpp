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

}  // namespace internal
