/*
 * Builds and checks the settings of an API client. newConfiguration starts from built-in defaults,
 * overlays environment variables, then applies the caller's options in order, so a later source
 * overrides an earlier one, and the checks run last, on the finished result. Options are closures
 * that write into a configuration, and the defaults are set through the same closures. Text from
 * the environment goes through strict parsers for modes, durations, integers and maps, which
 * report bad input as an error value.
 */
#include "apiclient/configuration.h"

#include <cstdlib>
#include <limits>

#include "internal/internal.h"
#include "text/strings.h"
#include "text/text.h"
#include "urlparse/urlparse.h"

namespace apiclient {
namespace {

// Sums that may pass the int64 range before the check catches them.
__extension__ using U128 = unsigned __int128;

// The product token of the client's own User-Agent and the runtime token.
constexpr std::string_view kProductToken = "vdk-apiclient";
constexpr std::string_view kRuntimeToken = "gcc";

}  // namespace

// Base domains whose hosts checkTrustedDomain accepts, either as they stand or with a subdomain in
// front. The views point at string literals, so they stay valid for the whole run.
const std::vector<std::string_view>& TrustedDomains() {
  static const std::vector<std::string_view> domains = {
      "vardeko.com", "vardeko.net", "vardeko.io", "vardeko.dev", "vardeko-gov.com",
  };
  return domains;
}

// Gives text such as "vdk-apiclient gcc/13.2.0 linux/amd64".
std::string UserAgent::String() const {
  return text::Sprintf("%s %s/%s %s/%s", kProductToken, kRuntimeToken, RuntimeVersion, OS, Arch);
}

// Everything here is fixed when the library is built: the version comes from compiler macros and
// the platform from preprocessor branches, so nothing is looked up on the running machine.
UserAgent NewUserAgent() {
  UserAgent ua;
  ua.RuntimeVersion = text::Sprintf("%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#if defined(__APPLE__)
  ua.OS = "darwin";
#else
  ua.OS = "linux";
#endif
#if defined(__x86_64__)
  ua.Arch = "amd64";
#elif defined(__aarch64__)
  ua.Arch = "arm64";
#else
  // Other processors still get a value, so the text keeps its OS/Arch shape.
  ua.Arch = "unknown";
#endif
  return ua;
}

// This and the error functions below build their error on the first call and then return a
// reference to that same object, which avoids depending on static initialization order across
// source files.
const errors::Error& ErrAuthzModeAPIKeyOrSecretMissing() {
  static const errors::Error e = errors::New(
      "when authorization Mode is set to 'APIKey', both 'APIKey' and 'APISecret' must be provided");
  return e;
}
const errors::Error& ErrAuthzModeBearerToken() {
  static const errors::Error e = errors::New(
      "when authorization Mode is set to 'BearerToken', 'BearerToken' must be provided");
  return e;
}
const errors::Error& ErrAuthzModeInvalid() {
  static const errors::Error e =
      errors::New("authorization mode config option must be set to one of [APIKey, BearerToken]");
  return e;
}
const errors::Error& ErrTLSRootCAsConflict() {
  static const errors::Error e =
      errors::New("TLSRootCAs and TLSInsecureSkipVerify cannot be set at the same time");
  return e;
}
const errors::Error& ErrOauth2TokenSourceMissing() {
  static const errors::Error e = errors::New("oauth2 token source missing");
  return e;
}
const errors::Error& ErrAuthzModeHXVTokenMissing() {
  static const errors::Error e =
      errors::New("when authorization Mode is set to 'HXVToken', 'HXVToken' must be provided");
  return e;
}

// Accepts only the exact spelling of a known mode, with no trimming and no case folding. It does
// not look at credentials; checkAuthorization does that once the configuration is complete.
errors::Result<AuthorizationMode> DecodeAuthorizationMode(std::string_view text) {
  for (std::string_view m :
       {kAuthzNone, kAuthzAPIKey, kAuthzHXVToken, kAuthzBearerToken, kAuthzOAuth2TokenSource}) {
    if (text == m) return AuthorizationMode(m);
  }
  return errors::Fail(errors::Errorf("unsupported auth mode: %s", text));
}

// Reads an optional sign followed by one or more number and unit pairs, and adds them up in
// nanoseconds. "1h30m" gives 3600000000000 + 1800000000000 = 5400000000000.
errors::Result<RequestTimeoutDuration> DecodeRequestTimeoutDuration(std::string_view s) {
  // The parser eats s from the front, so the error messages need their own copy of the full input.
  const std::string orig(s);
  auto invalid = [&] { return errors::Fail(errors::Errorf("time: invalid duration %q", orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "+0" and "-0" also land here because the sign
  // is already gone.
  if (s == "0") return RequestTimeoutDuration(0);
  if (s.empty()) return invalid();
  // Whole nanoseconds kept in an unsigned total, fractions added per unit.
  U128 total = 0;
  // Negative values reach one further than positive ones: 2^63 nanoseconds is accepted after a
  // minus sign, but only 2^63 - 1 without it.
  const U128 limit = static_cast<U128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    U128 whole = 0;
    bool digits = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      // Checked at each digit, before the unit is known, so that a very long run of digits cannot
      // wrap the 128-bit value.
      if (whole > limit) return errors::Fail(errors::Errorf("time: invalid duration %q", orig));
      digits = true;
      s.remove_prefix(1);
    }
    // The fraction is held as frac / scale, so ".25" becomes 25 / 100 and no floating-point
    // rounding enters the result.
    U128 frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Keeps at most 18 fraction digits. Further digits are consumed but dropped, which keeps
        // frac * ns below well within 128 bits.
        if (scale < static_cast<U128>(1e18)) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        digits = true;
        s.remove_prefix(1);
      }
    }
    // Catches a lone "." with no digit on either side; "1.s" and ".5s" both pass.
    if (!digits) return invalid();
    // The unit is everything up to the next digit or dot, so "ms" is taken whole and never read as
    // "m" with a stray "s".
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    if (u == 0) return errors::Fail(errors::Errorf("time: missing unit in duration %q", orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t ns;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The two byte sequences tested above are the UTF-8 forms of the micro sign and the Greek
      // letter mu, which look alike but are different characters.
      ns = 1000;
    } else if (unit == "ms") {
      ns = 1000000;
    } else if (unit == "s") {
      ns = 1000000000;
    } else if (unit == "m") {
      ns = 60ULL * 1000000000;
    } else if (unit == "h") {
      ns = 3600ULL * 1000000000;
    } else {
      return errors::Fail(errors::Errorf("time: unknown unit %q in duration %q", unit, orig));
    }
    // For "1.5s" this adds 1 * 1000000000 + 5 * 1000000000 / 10 = 1500000000. The division comes
    // last to keep precision and truncates, so "0.5ns" adds 0.
    total += whole * ns + frac * ns / scale;
    // Testing after every pair keeps total within the limit at the start of the next pass, so the
    // sum cannot build up past 128 bits.
    if (total > limit) return invalid();
  }
  // A magnitude of 2^63 does not fit in int64_t, so it cannot be cast and then negated; the
  // minimum is returned directly instead.
  int64_t v = total == limit && neg
                  ? std::numeric_limits<int64_t>::min()
                  : (neg ? -static_cast<int64_t>(total) : static_cast<int64_t>(total));
  return RequestTimeoutDuration(v);
}

// ---- options ----

ConfigOption WithRoundTripper(std::shared_ptr<curlhttp::Transport> t) {
  // The closure copies its captured value into the configuration instead of moving it, here and in
  // the options below, so one option can be applied to several configurations. With a shared
  // pointer, those configurations share the same transport.
  return [t = std::move(t)](configuration& c) { c.RoundTripper = t; };
}
ConfigOption WithTelemetry(bool on) {
  return [on](configuration& c) { c.EnableTelemetry = on; };
}
ConfigOption WithHost(std::string host) {
  return [host = std::move(host)](configuration& c) { c.Host = host; };
}
ConfigOption WithRequestTimeout(RequestTimeoutDuration d) {
  return [d](configuration& c) { c.RequestTimeout = d; };
}
ConfigOption WithRateLimitMaxRetries(int64_t n) {
  return [n](configuration& c) { c.RateLimit.MaxRetries = n; };
}
ConfigOption WithRateLimitMaxBackOff(int64_t seconds) {
  return [seconds](configuration& c) { c.RateLimit.MaxBackoff = seconds; };
}
ConfigOption WithUserAgent(std::string ua) {
  return [ua = std::move(ua)](configuration& c) { c.UserAgent = ua; };
}
ConfigOption WithNoAuthorization() {
  // Changes the mode only. Credentials already in the configuration stay there, and
  // checkAuthorization does not ask for any in this mode.
  return [](configuration& c) { c.AuthorizationMode = kAuthzNone; };
}
ConfigOption WithHXVToken(std::string token) {
  // Sets token and mode together, so callers need no separate step. Among options that set the
  // mode, the last one applied wins.
  return [token = std::move(token)](configuration& c) {
    c.HXVToken = token;
    c.AuthorizationMode = kAuthzHXVToken;
  };
}
ConfigOption WithTeam(std::string team) {
  return [team = std::move(team)](configuration& c) { c.TeamName = team; };
}
ConfigOption WithEnableHTTPDebug(bool on) {
  return [on](configuration& c) { c.EnableHTTPDebug = on; };
}
ConfigOption WithEnableHTTPTrace(bool on) {
  return [on](configuration& c) { c.EnableHTTPTrace = on; };
}
ConfigOption WithEnablePrintCurl(bool on) {
  return [on](configuration& c) { c.EnablePrintCurl = on; };
}
ConfigOption WithPrintCurlSanitization(bool on) {
  return [on](configuration& c) { c.PrintCurlSanitization = on; };
}
ConfigOption WithTrustedDomainOverride(std::string host) {
  return [host = std::move(host)](configuration& c) { c.TrustedDomainOverride = host; };
}
ConfigOption WithTLSUseBundledCAs(bool on) {
  return [on](configuration& c) { c.TLSUseBundledCAs = on; };
}
ConfigOption WithTLSRootCAs(std::function<errors::Result<curlhttp::Roots>()> roots) {
  return [roots = std::move(roots)](configuration& c) { c.TLSRootCAs = roots; };
}
ConfigOption WithTLSRootCAs(std::shared_ptr<const rootcerts::CertPool> pool) {
  // A null pool clears any roots set earlier, which also lifts the conflict that checkTLSConfig
  // looks for.
  if (!pool) return [](configuration& c) { c.TLSRootCAs = nullptr; };
  // The pool is read now, when the option is made, not when it is applied.
  return WithTLSRootCAs(curlhttp::FixedRoots(rootcerts::RootsOfPEM(pool->PEM(), pool->Source())));
}
ConfigOption WithTLSInsecureSkipVerify(bool on) {
  return [on](configuration& c) { c.TLSInsecureSkipVerify = on; };
}
ConfigOption WithProxyURL(std::string url) {
  return [url = std::move(url)](configuration& c) { c.ProxyURL = url; };
}
ConfigOption WithOAuth2TokenSource(std::shared_ptr<TokenSource> source) {
  // A null source still switches the mode, and checkAuthorization then rejects the configuration.
  return [source = std::move(source)](configuration& c) {
    c.OAuth2TokenSource = source;
    c.AuthorizationMode = kAuthzOAuth2TokenSource;
  };
}
ConfigOption WithUserAgentHook(std::function<std::string()> hook) {
  return [hook = std::move(hook)](configuration& c) { c.UserAgentHook = hook; };
}
ConfigOption WithWorkloadRole(std::string role) {
  return [role = std::move(role)](configuration& c) { c.WorkloadRole = role; };
}
ConfigOption WithClientFeatures(std::vector<std::string> names) {
  // Adds to the features already present, so using the option twice merges both lists and a
  // repeated name has no further effect. An empty list still creates the map, which makes it
  // differ from a configuration where the option was not used.
  return [names = std::move(names)](configuration& c) {
    if (!c.ClientFeatures) c.ClientFeatures.emplace();
    for (const std::string& n : names) (*c.ClientFeatures)[n] = true;
  };
}

// ---- building ----

errors::Result<configuration> newConfiguration(const std::vector<ConfigOption>& options) {
  configuration cfg;
  // Must come first, since it overwrites its fields without looking at what they hold.
  detail::setConfigDefaults(cfg);
  auto env = detail::readConfigFromEnvironment(cfg);
  // A malformed variable fails the whole build, even when one of the options would have replaced
  // that field.
  if (!env) {
    return errors::Fail(
        errors::Errorf("error while parsing environment variables %w", env.error()));
  }
  cfg = std::move(*env);
  for (const ConfigOption& o : options) {
    // Empty options are skipped, so a caller may leave a slot in the list unset.
    if (o) o(cfg);
  }
  // Validation waits until all options have run because the checks compare several fields, and
  // these may be briefly inconsistent between two options.
  return detail::validateConfig(std::move(cfg));
}

namespace detail {

void setConfigDefaults(configuration& cfg) {
  for (const ConfigOption& o : {
           WithUserAgent(NewUserAgent().String()),
           WithRequestTimeout(std::chrono::seconds(60)),
           WithRateLimitMaxBackOff(30),
           WithRateLimitMaxRetries(3),
           WithEnableHTTPDebug(false),
           WithEnableHTTPTrace(false),
           WithEnablePrintCurl(false),
           WithPrintCurlSanitization(true),
           WithTelemetry(true),
           WithTLSUseBundledCAs(false),
       }) {
    o(cfg);
  }
}

// Reads a signed integer whose prefix picks the base: "0x1F" is 31, "0b101" is 5 and "1_000" is
// 1000. Bad syntax and a value outside the int64 range give different errors.
errors::Result<int64_t> ParseInt(std::string_view text) {
  auto syntax = [&] { return errors::Fail(errors::Errorf("parsing %q: invalid syntax", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so "0X" works like "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A bare leading zero means octal: "010" is 8, and "08" fails because 8 is not an octal
      // digit.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a digit for underscores
    }
  }
  // Underscores only between digits (or right after a base prefix).
  char prev = prefixed ? '0' : '_';
  if (!prefixed && !s.empty() && s[0] == '_') return syntax();
  const U128 limit = static_cast<U128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  U128 v = 0;
  bool any = prefixed && base == 8;  // "0" alone is a number
  for (char ch : s) {
    if (ch == '_') {
      if (prev == '_') return syntax();
      prev = ch;
      continue;
    }
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') {
      // Letters map to 10 through 35 whatever the base, and the comparison with base below sorts
      // them out: "f" is 15, valid in base 16 and a syntax error in base 10.
      d = static_cast<unsigned>((ch | 0x20) - 'a' + 10);
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    v = v * base + d;
    // v was within the limit before this digit, so one multiplication by at most 16 cannot wrap
    // 128 bits before the check.
    if (v > limit) return errors::Fail(errors::Errorf("parsing %q: value out of range", text));
    any = true;
    prev = ch;
  }
  if (!any || prev == '_') return syntax();
  // As with durations, 2^63 is handled apart because its positive form has no int64_t value.
  if (neg) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

namespace {

// One variable: its name, the field it fills and how.
struct EnvField {
  const char* key;    // after the prefix
  const char* field;  // for messages
  const char* type;   // for messages
  // A plain function pointer, so the lambdas in the table cannot capture anything; each gets the
  // configuration to fill as an argument.
  errors::Status (*apply)(configuration& c, const std::string& v);
};

errors::Status SetString(std::string& dst, const std::string& v) {
  dst = v;
  return {};
}
errors::Status SetBool(bool& dst, const std::string& v) {
  // The field is written only after the text has parsed, so a failure leaves the old value in
  // place.
  std::optional<bool> b = internal::ParseBool(v);
  if (!b) return errors::Fail(errors::Errorf("parsing %q: invalid syntax", v));
  dst = *b;
  return {};
}
errors::Status SetInt(int64_t& dst, const std::string& v) {
  auto i = ParseInt(v);
  if (!i) return errors::Fail(i.error());
  dst = *i;
  return {};
}
// Parses "a:1,b:2" into two entries and replaces the old map instead of merging into it. Keys and
// values are kept exactly as written, including spaces, and for a repeated key the last value
// wins.
errors::Status SetMap(std::map<std::string, std::string>& dst, const std::string& v) {
  std::map<std::string, std::string> m;
  std::string_view all = v;
  // Blanks of any kind (a tab, a line break) count as an empty value.
  if (!text::TrimSpace(all).empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = all.find(',', start);
      std::string_view item =
          all.substr(start, comma == std::string_view::npos ? all.npos : comma - start);
      size_t colon = item.find(':');
      // Each item needs exactly one colon, so "a:1:2" fails, and so does "a:1," because of the
      // empty item after the comma. A value therefore cannot contain a colon or a comma.
      if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
        return errors::Fail(errors::Errorf("invalid map item: %q", item));
      }
      m[std::string(item.substr(0, colon))] = std::string(item.substr(colon + 1));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  dst = std::move(m);
  return {};
}

// Table that drives readConfigFromEnvironment; a new variable needs only a new row. The HXV token
// and the OAuth2 token source have no row, so those modes need an option to supply the credential.
const std::vector<EnvField>& EnvFields() {
  static const std::vector<EnvField> fields = {
      {"HOST", "Host", "string",
       [](configuration& c, const std::string& v) { return SetString(c.Host, v); }},
      {"TEAM_NAME", "TeamName", "string",
       [](configuration& c, const std::string& v) { return SetString(c.TeamName, v); }},
      {"DEFAULT_HEADER", "DefaultHeader", "map[string]string",
       [](configuration& c, const std::string& v) { return SetMap(c.DefaultHeader, v); }},
      {"USER_AGENT", "UserAgent", "string",
       [](configuration& c, const std::string& v) { return SetString(c.UserAgent, v); }},
      {"TRUSTED_DOMAIN_OVERRIDE", "TrustedDomainOverride", "string",
       [](configuration& c, const std::string& v) {
         return SetString(c.TrustedDomainOverride, v);
       }},
      {"REQUEST_TIMEOUT", "RequestTimeout", "RequestTimeoutDuration",
       [](configuration& c, const std::string& v) -> errors::Status {
         auto d = DecodeRequestTimeoutDuration(v);
         if (!d) return errors::Fail(d.error());
         c.RequestTimeout = *d;
         return {};
       }},
      {"RATE_LIMIT_MAX_RETRIES", "RateLimit.MaxRetries", "int64",
       [](configuration& c, const std::string& v) { return SetInt(c.RateLimit.MaxRetries, v); }},
      {"RATE_LIMIT_MAX_BACKOFF", "RateLimit.MaxBackoff", "int64",
       [](configuration& c, const std::string& v) { return SetInt(c.RateLimit.MaxBackoff, v); }},
      {"AUTHORIZATION_MODE", "AuthorizationMode", "AuthorizationMode",
       [](configuration& c, const std::string& v) -> errors::Status {
         auto m = DecodeAuthorizationMode(v);
         if (!m) return errors::Fail(m.error());
         c.AuthorizationMode = *m;
         return {};
       }},
      {"BEARER_TOKEN", "BearerToken", "string",
       [](configuration& c, const std::string& v) { return SetString(c.BearerToken, v); }},
      {"API_KEY", "APIKey", "string",
       [](configuration& c, const std::string& v) { return SetString(c.APIKey, v); }},
      {"API_SECRET", "APISecret", "string",
       [](configuration& c, const std::string& v) { return SetString(c.APISecret, v); }},
      {"TLS_USE_BUNDLED_CA", "TLSUseBundledCAs", "bool",
       [](configuration& c, const std::string& v) { return SetBool(c.TLSUseBundledCAs, v); }},
      {"TLS_INSECURE_SKIP_VERIFY", "TLSInsecureSkipVerify", "bool",
       [](configuration& c, const std::string& v) { return SetBool(c.TLSInsecureSkipVerify, v); }},
      {"PROXY_URL", "ProxyURL", "string",
       [](configuration& c, const std::string& v) { return SetString(c.ProxyURL, v); }},
      {"DEBUG", "EnableHTTPDebug", "bool",
       [](configuration& c, const std::string& v) { return SetBool(c.EnableHTTPDebug, v); }},
      {"ENABLE_HTTP_TRACE", "EnableHTTPTrace", "bool",
       [](configuration& c, const std::string& v) { return SetBool(c.EnableHTTPTrace, v); }},
      {"ENABLE_PRINT_CURL", "EnablePrintCurl", "bool",
       [](configuration& c, const std::string& v) { return SetBool(c.EnablePrintCurl, v); }},
      {"ENABLE_OTEL", "EnableTelemetry", "bool",
       [](configuration& c, const std::string& v) { return SetBool(c.EnableTelemetry, v); }},
  };
  return fields;
}

}  // namespace

errors::Result<configuration> readConfigFromEnvironment(const configuration& in) {
  configuration cfg = in;
  for (const EnvField& f : EnvFields()) {
    const std::string name = text::Sprintf("%s_%s", kEnvPrefix, f.key);
    const char* v = std::getenv(name.c_str());
    // An unset variable keeps the incoming value, but one that is set and empty is still applied:
    // it clears a string field and fails for a duration or a number.
    if (v == nullptr) continue;
    if (errors::Status st = f.apply(cfg, v); !st) {
      // Only switches, numbers, durations, modes and maps can fail, so the
      // value quoted here is never one of the secrets.
      return errors::Fail(errors::Errorf("assigning %s to %s: converting %q to type %s: %w", name,
                                         f.field, v, f.type, st.error()));
    }
  }
  // Credentials override the AUTHORIZATION_MODE variable, and an API key or secret beats a bearer
  // token. One half of the key pair is enough to choose the mode, so that checkAuthorization
  // reports the missing half instead of the client silently using another mode.
  if (!cfg.APIKey.empty() || !cfg.APISecret.empty()) {
    cfg.AuthorizationMode = kAuthzAPIKey;
  } else if (!cfg.BearerToken.empty()) {
    cfg.AuthorizationMode = kAuthzBearerToken;
  }
  return cfg;
}

errors::Result<configuration> validateConfig(configuration cfg) {
  // Checks run in this order and stop at the first failure, so a configuration with several
  // problems reports one at a time.
  for (auto check : {&checkTrustedDomain, &checkAuthorization, &checkTLSConfig}) {
    if (errors::Status st = check(cfg); !st) return errors::Fail(st.error());
  }
  return cfg;
}

errors::Status checkTrustedDomain(const configuration& cfg) {
  auto u = urlparse::Parse(cfg.Host);
  if (!u) return errors::Fail(u.error());
  // Only the host name is compared, so the scheme, port and path play no part in the decision.
  const std::string host = u->Hostname();
  for (std::string_view d : TrustedDomains()) {
    // A subdomain must be separated by a dot. "api.vardeko.com" has 15 characters and
    // "vardeko.com" 11, so index 15 - 11 - 1 = 3 is tested and holds the dot, while
    // "myvardeko.com" has a "y" there and fails. The size comparison comes first because it keeps
    // that index from wrapping below zero.
    if (host == d ||
        (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return {};
    }
  }
  if (!cfg.TrustedDomainOverride.empty()) {
    // The override adds one exact host and does not cover its subdomains. It is consulted only
    // after the built-in domains, which stay accepted when it is set.
    if (host == cfg.TrustedDomainOverride) return {};
    return errors::Fail(errors::Errorf(
        "configured api host is not within a trusted domain.  host: %q, override: %q", host,
        cfg.TrustedDomainOverride));
  }
  return errors::Fail(
      errors::Errorf("configured api host is not within a trusted domain.  host: %q", host));
}

// Requires just the credentials of the selected mode; those belonging to other modes may be
// present and are ignored.
errors::Status checkAuthorization(const configuration& cfg) {
  const std::string& m = cfg.AuthorizationMode;
  if (m == kAuthzNone) return {};
  if (m == kAuthzAPIKey) {
    if (cfg.APIKey.empty() || cfg.APISecret.empty()) {
      return errors::Fail(ErrAuthzModeAPIKeyOrSecretMissing());
    }
    return {};
  }
  if (m == kAuthzHXVToken) {
    if (cfg.HXVToken.empty()) return errors::Fail(ErrAuthzModeHXVTokenMissing());
    return {};
  }
  if (m == kAuthzBearerToken) {
    if (cfg.BearerToken.empty()) return errors::Fail(ErrAuthzModeBearerToken());
    return {};
  }
  if (m == kAuthzOAuth2TokenSource) {
    if (!cfg.OAuth2TokenSource) return errors::Fail(ErrOauth2TokenSourceMissing());
    return {};
  }
  // Reached when a custom option has written an unknown mode, since text from the environment is
  // already limited by DecodeAuthorizationMode.
  return errors::Fail(ErrAuthzModeInvalid());
}

errors::Status checkTLSConfig(const configuration& cfg) {
  // Custom roots have a purpose only if certificates are verified, so asking for both is refused
  // instead of letting one setting win. TLSUseBundledCAs takes no part in this check.
  if (cfg.TLSRootCAs && cfg.TLSInsecureSkipVerify) return errors::Fail(ErrTLSRootCAsConflict());
  return {};
}

}  // namespace detail
}  // namespace apiclient
