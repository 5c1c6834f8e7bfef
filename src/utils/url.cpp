#include "utils/url.h"

#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/internal.h"
#include "logfields/logfields.h"
#include "urlparse/redact.h"

namespace utils {

const errors::Error& ErrOnlyHttps() {
  static const errors::Error e = errors::New("only 'https' scheme is permitted");
  return e;
}
const errors::Error& ErrOnlyHttpHttps() {
  static const errors::Error e = errors::New("only 'https' or 'http' schemes are permitted");
  return e;
}
const errors::Error& ErrInvalidHostnameIP() {
  static const errors::Error e = errors::New("not a valid RFC1123 hostname or IP address");
  return e;
}
const errors::Error& ErrInvalidPortNumber() {
  static const errors::Error e = errors::New("invalid port number");
  return e;
}
const errors::Error& ErrInvalidPortRange() {
  static const errors::Error e = errors::New("port number outside valid range");
  return e;
}

namespace {

// Constant-initialised, so they are in place before any dynamic initialiser.
std::atomic<bool> allow_insecure_http{false};
std::optional<std::string> start_value;  // the variable's text at start, when present

// Read while the program starts, before main and before any other thread.
// Nothing would show a record logged now: LogAllowInsecureHTTPReading logs
// them later from the text kept.
const bool started = [] {
  const char* v = std::getenv(std::string(kAllowInsecureHTTPEnv).c_str());
  if (v != nullptr) start_value = v;
  allow_insecure_http.store(detail::ReadAllowInsecureHTTP(v, slog::Logger()));
  return true;
}();

bool IsAlnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}
bool IsLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// A label: 1 to 63 of letters, digits and hyphens, not starting with a
// hyphen.
bool IsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || !IsAlnum(s[0])) return false;
  for (char ch : s) {
    if (!IsAlnum(ch) && ch != '-') return false;
  }
  return true;
}

// The last part: 1 to 63 of letters and digits, starting with a letter.
bool IsFinal(std::string_view s) {
  if (s.empty() || s.size() > 63 || !IsLetter(s[0])) return false;
  for (char ch : s) {
    if (!IsAlnum(ch)) return false;
  }
  return true;
}

const RE2& VersionPathRegex() {
  static const RE2 re("/v\\d+$");
  return re;
}

}  // namespace

namespace detail {

bool ReadAllowInsecureHTTP(const char* value, const slog::Logger& logger) {
  std::optional<bool> parsed = internal::ParseBool(value != nullptr ? value : "false");
  if (!parsed) {
    logger.Warn(
        "VDK_ALLOW_INSECURE_HTTP environment variable is set to an unexpected value, defaulting "
        "to false");
  }
  bool allow = parsed.value_or(false);
  logger.Debug("VDK_ALLOW_INSECURE_HTTP environment variable set",
               slog::Bool("AllowInsecureHTTP", allow));
  return allow;
}

bool SetAllowInsecureHTTPForTest(bool allow) { return allow_insecure_http.exchange(allow); }

bool IsServiceHostname(std::string_view host) {
  // Labels joined by dots, then a last part, after a dot of its own or
  // directly after the last label ("ab" is the label "a" and the part "b").
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (dot != std::string_view::npos) {
    for (std::string_view rest = host.substr(0, dot);;) {
      const size_t next = rest.find('.');
      if (!IsLabel(rest.substr(0, next))) return false;
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
    if (IsFinal(last)) return true;
  }
  for (size_t split = 1; split < last.size(); ++split) {
    if (IsLabel(last.substr(0, split)) && IsFinal(last.substr(split))) return true;
  }
  return false;
}

}  // namespace detail

bool AllowInsecureHTTP() {
  (void)started;
  return allow_insecure_http.load();
}

void LogAllowInsecureHTTPReading(const slog::Logger& logger) {
  (void)started;
  (void)detail::ReadAllowInsecureHTTP(start_value ? start_value->c_str() : nullptr, logger);
}

errors::Result<urlparse::URL> CreateSafeURL(std::string_view text) {
  auto u = urlparse::Parse(text);
  if (!u) {
    slog::Default().Debug("could not parse URL", logfields::URL("url", text),
                          logfields::Error(u.error()));
    return errors::Fail(errors::Errorf("could not parse URL: %w", u.error()));
  }
  if (AllowInsecureHTTP()) {
    if (u->Scheme != "http" && u->Scheme != "https") return errors::Fail(ErrOnlyHttpHttps());
  } else if (u->Scheme != "https") {
    return errors::Fail(ErrOnlyHttps());
  }
  std::string host = u->Hostname();
  if (!detail::IsServiceHostname(host) && !urlparse::IsIPv4(host) && !urlparse::IsIPv6(host)) {
    return errors::Fail(ErrInvalidHostnameIP());
  }
  if (std::string port = u->Port(); !port.empty()) {
    // The parser lets only digits through; what does not fit 64 bits is
    // not a number at all.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(port.c_str(), &end, 10);
    if (errno != 0 || end == port.c_str() || *end != '\0') {
      return errors::Fail(ErrInvalidPortNumber());
    }
    if (n < 1 || n > 65535) return errors::Fail(ErrInvalidPortRange());
  }
  return u;
}

errors::Result<urlparse::URL> CreateSafeBaseURL(std::string_view text) {
  auto u = CreateSafeURL(text);
  if (!u) return u;
  std::string path;
  path.reserve(u->Path.size());
  for (char ch : u->Path) {
    if (ch == '/' && path.ends_with('/')) continue;
    path += ch;
  }
  if (path.ends_with('/')) path.pop_back();
  u->Path = std::move(path);
  return u;
}

errors::Result<std::string> EnvString(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return errors::Fail(errors::Errorf("environment variable %s is not set", name));
  if (*v == '\0') return errors::Fail(errors::Errorf("environment variable %s is empty", name));
  return std::string(v);
}

errors::Result<urlparse::URL> GetHXVAddr() {
  auto addr = EnvString(kHXVAddrEnv);
  if (!addr) return errors::Fail(addr.error());
  std::string text = std::move(*addr);
  while (text.ends_with('/')) text.pop_back();
  if (!RE2::PartialMatch(text, VersionPathRegex())) text += "/v1";
  auto u = CreateSafeBaseURL(text);
  if (!u) {
    return errors::Fail(errors::Errorf("could not parse %s (from %s): %w", kHXVAddrEnv,
                                       urlparse::RedactUserInfo(text), u.error()));
  }
  return u;
}

errors::Result<urlparse::URL> ParseProxyURL(std::string_view text) {
  const std::string url = urlparse::ProxyURLText(text);
  auto u = urlparse::Parse(url);
  if (!u) return errors::Fail(errors::Errorf("error parsing url: %v", u.error()));
  if (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5") {
    // Read without "//" after it, the scheme may be a user name: a
    // password holding "://" ("alice:pa://ss@proxy:3128") makes the
    // value read as a URL of the scheme "alice".
    if (!urlparse::StartsWithAuthority(url)) {
      return errors::Fail(errors::New(std::string(kProxySchemeNotShown)));
    }
    return errors::Fail(errors::Errorf("unsupported scheme '%s'", u->Scheme));
  }
  auto hp = urlparse::SplitHostPort(u->Host);
  if (!hp || hp->Host.empty() || hp->Port.empty()) {
    return errors::Fail(
        errors::Errorf("must be in the format 'host:port': %v", hp ? errors::Error() : hp.error()));
  }
  return u;
}

errors::Status ValidateProxyURL(std::string_view text) {
  auto u = ParseProxyURL(text);
  if (!u) return errors::Fail(u.error());
  return {};
}

bool IsNHIFlow() { return std::getenv(std::string(kHXVTokenEnv).c_str()) != nullptr; }

}  // namespace utils
