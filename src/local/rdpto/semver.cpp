#include "local/rdpto/semver.h"

#include <optional>

namespace local::rdpto {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

struct Parsed {
  std::string_view major, minor = "0", patch = "0";
  std::string_view prerelease;  // with its leading "-", empty when none
};

// A decimal number at the front of s without a leading zero (other than
// "0" itself); advances s past it.
std::optional<std::string_view> TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string_view num = s.substr(0, n);
  s.remove_prefix(n);
  return num;
}

bool IsNumeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Dot-separated identifiers after the lead character ('-' or '+') up to the
// first character that cannot belong to them; advances s. Pre-release
// numbers may not have leading zeros; build identifiers may.
bool TakeIdentifiers(std::string_view& s, bool prerelease) {
  size_t i = 1;
  size_t start = i;
  for (;; ++i) {
    const bool end = i == s.size() || s[i] == '.' || !IsIdentChar(s[i]);
    if (!end) continue;
    std::string_view id = s.substr(start, i - start);
    if (id.empty()) return false;
    if (prerelease && IsNumeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (i == s.size() || s[i] != '.') break;
    start = i + 1;
  }
  s.remove_prefix(i);
  return true;
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = TakeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = TakeNumber(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = TakeNumber(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    std::string_view rest = v;
    if (!TakeIdentifiers(rest, true)) return std::nullopt;
    p.prerelease = v.substr(0, v.size() - rest.size());
    v = rest;
  }
  if (!v.empty() && v[0] == '+') {
    if (!TakeIdentifiers(v, false)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Numbers without leading zeros: the longer is larger, else compare digits.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// Both with their leading "-" or empty. A version without a pre-release
// ranks above any with one; identifiers compare one by one, numeric ones
// below alphanumeric ones; a prefix ranks below the longer list.
int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  a.remove_prefix(1);
  b.remove_prefix(1);
  while (!a.empty() && !b.empty()) {
    std::string_view x = a.substr(0, a.find('.'));
    std::string_view y = b.substr(0, b.find('.'));
    a.remove_prefix(std::min(a.size(), x.size() + 1));
    b.remove_prefix(std::min(b.size(), y.size() + 1));
    if (x == y) continue;
    const bool xn = IsNumeric(x), yn = IsNumeric(y);
    if (xn && yn) return CompareNumbers(x, y);
    if (xn) return -1;
    if (yn) return 1;
    return Sign(x.compare(y));
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

}  // namespace

bool IsValidSemver(std::string_view v) { return Parse(v).has_value(); }

int CompareSemver(std::string_view v, std::string_view w) {
  auto pv = Parse(v);
  auto pw = Parse(w);
  if (!pv && !pw) return 0;
  if (!pv) return -1;
  if (!pw) return 1;
  if (int c = CompareNumbers(pv->major, pw->major)) return c;
  if (int c = CompareNumbers(pv->minor, pw->minor)) return c;
  if (int c = CompareNumbers(pv->patch, pw->patch)) return c;
  return ComparePrerelease(pv->prerelease, pw->prerelease);
}

}  // namespace local::rdpto
