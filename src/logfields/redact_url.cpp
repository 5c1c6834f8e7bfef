#include <algorithm>
#include <string>
#include <string_view>

#include "logfields/logfields.h"

namespace logfields {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of "scheme:" at the start of s (RFC 3986: ALPHA *( ALPHA / DIGIT /
// "+" / "-" / "." ) ":"), or 0 when s does not start with one.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i + 1;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t scheme = SchemeLength(url);
  if (url.substr(scheme, 2) != "//") return std::string(url);
  const size_t auth_start = scheme + 2;
  const size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // The last '@' ends the user information, so a password holding a stray
  // '@' is still hidden whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += kRedactedPassword;
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace logfields
