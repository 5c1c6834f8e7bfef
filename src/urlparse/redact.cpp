#include "urlparse/redact.h"

namespace urlparse {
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

// Where the user information starts: after "scheme://" or a leading "//";
// npos when the text has no authority.
size_t AuthorityStart(std::string_view url) {
  const size_t scheme = SchemeLength(url);
  if (url.substr(scheme, 2) != "//") return std::string_view::npos;
  return scheme + 2;
}

}  // namespace

bool StartsWithAuthority(std::string_view url) {
  return AuthorityStart(url) != std::string_view::npos;
}

std::string RedactPassword(std::string_view url) {
  const size_t start = AuthorityStart(url);
  if (start == std::string_view::npos) return std::string(url);
  // Parsers disagree on where user information ends: a strict one stops the
  // authority at the first '/', '?' or '#', a lax one reads up to the '@'.
  // Read it the widest way (from the first ':' to the last '@'), so that no
  // reading finds a password that is still shown. A query or fragment that
  // merely looks like "a:b@c" loses a little text to this; a log can spare
  // that, but not a password.
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::string_view userinfo = url.substr(start, at - start);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kRedactedPassword;
  out += url.substr(at);
  return out;
}

}  // namespace urlparse
