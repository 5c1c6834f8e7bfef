#include "urlparse/urlparse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "internal/internal.h"
#include "text/hex.h"
#include "text/text.h"

namespace urlparse {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return text::HexDigitValue(c) >= 0; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// The character as a quoted literal for messages.
std::string QuoteChar(char c) { return text::Quote(std::string_view(&c, 1)); }

// Every "%" starts two hex digits.
errors::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return errors::Fail(errors::Errorf("invalid URL escape %q", std::string(bad)));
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

errors::Status CheckUserinfo(std::string_view s) {
  // "@" is let through: the authority splits at its last "@", so one in a
  // password is unambiguous, and proxy passwords hold it often.
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return errors::Fail(errors::Errorf("invalid character %s in user information", QuoteChar(c)));
  }
  return CheckEscapes(s);
}

errors::Status CheckRegName(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == '%') continue;
    return errors::Fail(errors::Errorf("invalid character %s in host name", QuoteChar(c)));
  }
  return CheckEscapes(s);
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

errors::Status CheckPort(std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), IsDigit)) {
    return errors::Fail(errors::Errorf("invalid port %q after host", ":" + std::string(port)));
  }
  return {};
}

errors::Status CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return errors::Fail(errors::New("missing ']' in host"));
    std::string_view literal = host.substr(1, end - 1);
    if (!IsIPv6(literal) && !IsIPvFuture(literal)) {
      return errors::Fail(errors::Errorf("invalid IP-literal %q in host", std::string(literal)));
    }
    std::string_view rest = host.substr(end + 1);
    if (rest.empty()) return {};
    if (rest[0] != ':') {
      return errors::Fail(errors::Errorf("invalid text %q after IP-literal", std::string(rest)));
    }
    return CheckPort(rest.substr(1));
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (auto st = CheckPort(host.substr(colon + 1)); !st) return st;
    host = host.substr(0, colon);
  }
  return CheckRegName(host);
}

// The scheme's length when text opens with ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." ) ":", else 0.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

}  // namespace

std::string ProxyURLText(std::string_view setting) {
  if (setting.find("://") != std::string_view::npos) return std::string(setting);
  return "http://" + std::string(setting);
}

errors::Result<URL> Parse(std::string_view text) {
  if (auto st = CheckPrintable(text); !st) return errors::Fail(st.error());
  URL u;
  std::string_view rest = text;
  if (size_t n = SchemeLength(rest); n > 0) {
    u.Scheme = internal::ToLowerASCII(rest.substr(0, n));
    rest.remove_prefix(n + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return errors::Fail(errors::New("missing protocol scheme"));
  }

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.Fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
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
      if (auto st = CheckUserinfo(u.User); !st) return errors::Fail(st.error());
      authority.remove_prefix(at + 1);
    }
    if (auto st = CheckHost(authority); !st) return errors::Fail(st.error());
    u.Host.assign(authority);
  } else if (u.Scheme.empty()) {
    // A relative path may not hold a colon in its first segment, or it
    // would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return errors::Fail(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  u.Path.assign(rest);
  for (std::string_view part :
       {std::string_view(u.Path), std::string_view(u.RawQuery), std::string_view(u.Fragment)}) {
    if (auto st = CheckEscapes(part); !st) return errors::Fail(st.error());
  }
  return u;
}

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
