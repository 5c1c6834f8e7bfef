#include "urlparse/urlparse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "internal/internal.h"
#include "text/hex.h"
#include "text/text.h"
#include "urlparse/chars.h"

namespace urlparse {

namespace {

using detail::IsAlpha;
using detail::IsDigit;
using detail::SchemeLength;

bool IsHex(char c) { return text::HexDigitValue(c) >= 0; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// A message may quote the input's bytes only where they cannot be a user
// part: after the text's last '@' (or anywhere in a text without one), the
// widest reading of where a user part ends, as the masker has it. A
// malformed URL is often a password that was not escaped ("/" or "%" in
// it), whose bytes the strict reading takes for a host, a port or a path.
class Quoter {
 public:
  explicit Quoter(std::string_view text) {
    const size_t at = text.rfind('@');
    shown_from_ = at == std::string_view::npos ? text.data() : text.data() + at + 1;
  }
  // " " and piece quoted, or "" when piece may be part of a user part.
  std::string Of(std::string_view piece, std::string_view prefix = {}) const {
    if (piece.data() < shown_from_) return "";
    return " " + text::Quote(std::string(prefix) + std::string(piece));
  }

 private:
  const char* shown_from_;
};

// Every "%" starts two hex digits.
errors::Status CheckEscapes(std::string_view s, const Quoter& q) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return errors::Fail(errors::New("invalid URL escape" + q.Of(bad)));
    }
  }
  return {};
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(
          static_cast<char>(text::HexDigitValue(s[i + 1]) * 16 + text::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Control characters and spaces cannot travel in a URL unescaped.
errors::Status CheckPrintable(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return errors::Fail(errors::New("invalid control character in URL"));
    if (u == ' ') return errors::Fail(errors::New("invalid character \" \" in URL"));
  }
  return {};
}

// The byte of s that fails is never shown: it is a user part's.
errors::Status CheckUserinfo(std::string_view s, const Quoter& q) {
  // "@" is let through: the authority splits at its last "@", so one in a
  // password is unambiguous, and proxy passwords hold it often.
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return errors::Fail(errors::New("invalid character in user information"));
  }
  return CheckEscapes(s, q);
}

errors::Status CheckRegName(std::string_view s, const Quoter& q) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsUnreserved(c) || IsSubDelim(c) || c == '%') continue;
    return errors::Fail(errors::New("invalid character" + q.Of(s.substr(i, 1)) + " in host name"));
  }
  return CheckEscapes(s, q);
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool IsIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && IsHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<ptrdiff_t>(i), s.end(),
                     [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
}

errors::Status CheckPort(std::string_view port, const Quoter& q) {
  if (!std::all_of(port.begin(), port.end(), IsDigit)) {
    return errors::Fail(errors::New("invalid port" + q.Of(port, ":") + " after host"));
  }
  return {};
}

errors::Status CheckHost(std::string_view host, const Quoter& q) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return errors::Fail(errors::New("missing ']' in host"));
    std::string_view literal = host.substr(1, end - 1);
    if (!IsIPv6(literal) && !IsIPvFuture(literal)) {
      return errors::Fail(errors::New("invalid IP-literal" + q.Of(literal) + " in host"));
    }
    std::string_view rest = host.substr(end + 1);
    if (rest.empty()) return {};
    if (rest[0] != ':') {
      return errors::Fail(errors::New("invalid text" + q.Of(rest) + " after IP-literal"));
    }
    return CheckPort(rest.substr(1), q);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (auto st = CheckPort(host.substr(colon + 1), q); !st) return st;
    host = host.substr(0, colon);
  }
  return CheckRegName(host, q);
}

}  // namespace

std::string ProxyURLText(std::string_view setting) {
  if (setting.find("://") != std::string_view::npos) return std::string(setting);
  return "http://" + std::string(setting);
}

namespace {

errors::Result<URL> ParseURL(std::string_view text, bool check_query_escapes) {
  if (auto st = CheckPrintable(text); !st) return errors::Fail(st.error());
  const Quoter q(text);
  URL u;
  std::string_view rest = text;
  if (size_t n = SchemeLength(rest); n > 0) {
    u.Scheme = internal::ToLowerASCII(rest.substr(0, n));
    rest.remove_prefix(n + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return errors::Fail(errors::New("missing protocol scheme"));
  }

  std::string_view query, fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    fragment = rest.substr(hash + 1);
    u.Fragment.assign(fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    u.HasQuery = true;
    query = rest.substr(mark + 1);
    u.RawQuery.assign(query);
    rest = rest.substr(0, mark);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.HasAuthority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      u.User.assign(authority.substr(0, at));
      if (auto st = CheckUserinfo(authority.substr(0, at), q); !st) return errors::Fail(st.error());
      authority.remove_prefix(at + 1);
    }
    if (auto st = CheckHost(authority, q); !st) return errors::Fail(st.error());
    u.Host.assign(authority);
  } else if (u.Scheme.empty()) {
    // A relative path may not hold a colon in its first segment, or it
    // would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return errors::Fail(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  const std::string_view path = rest;
  u.Path.assign(path);
  // Checked where they stand in text, so that a quote shows only what may
  // be shown.
  for (std::string_view part : {path, check_query_escapes ? query : std::string_view(), fragment}) {
    if (auto st = CheckEscapes(part, q); !st) return errors::Fail(st.error());
  }
  return u;
}

}  // namespace

errors::Result<URL> Parse(std::string_view text) { return ParseURL(text, true); }

errors::Result<URL> ParseWithLenientQuery(std::string_view text) { return ParseURL(text, false); }

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    h.remove_prefix(end + 1);
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::Username() const {
  return Unescape(std::string_view(User).substr(0, User.find(':')));
}

std::optional<std::string> URL::Password() const {
  size_t colon = User.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Unescape(std::string_view(User).substr(colon + 1));
}

namespace {
std::string Compose(const URL& u, std::string_view user) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (u.HasAuthority) {
    out += "//";
    if (u.HasUser) {
      out += user;
      out += '@';
    }
    out += u.Host;
  }
  out += u.Path;
  if (u.HasQuery) out += "?" + u.RawQuery;
  if (u.HasFragment) out += "#" + u.Fragment;
  return out;
}
}  // namespace

std::string URL::String() const { return Compose(*this, User); }

bool IsIPv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  in_addr a{};
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool IsIPv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

}  // namespace urlparse
