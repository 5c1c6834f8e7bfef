// The settings of the server API client and how they are made: built-in
// defaults, then the VEMOZDQ_ environment variables, then the caller's
// options in order, then validation. A configuration is built once per
// client and not changed afterwards, so the request path reads it from any
// thread without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"
#include "rootcerts/rootcerts.h"

namespace apiclient {

// Prefix of the environment variables that configure the client.
inline constexpr std::string_view kEnvPrefix = "VEMOZDQ";

// The authorization mode words; only these five pass validation.
inline constexpr std::string_view kAuthzNone = "None";
inline constexpr std::string_view kAuthzAPIKey = "APIKey";
inline constexpr std::string_view kAuthzHXVToken = "HXVToken";
inline constexpr std::string_view kAuthzBearerToken = "BearerToken";
inline constexpr std::string_view kAuthzOAuth2TokenSource = "OAuth2TokenSource";

// Empty or one of the five mode words (compared exactly).
using AuthorizationMode = std::string;
// A span of time in nanoseconds.
using RequestTimeoutDuration = std::chrono::nanoseconds;

// The mode for a mode word. Fails with "unsupported auth mode: <text>".
errors::Result<AuthorizationMode> DecodeAuthorizationMode(std::string_view text);
// A duration such as "90s", "1m30s", "1.5h", "-2ms" or "0". Fails on a
// number without unit (other than 0), an unknown unit or an overflow.
errors::Result<RequestTimeoutDuration> DecodeRequestTimeoutDuration(std::string_view text);

// A token of the OAuth2 token-source mode: "Authorization" carries the type,
// a space and the access token.
struct OAuth2Token {
  std::string TokenType;
  std::string AccessToken;
};
// Asked for a token before every attempt of every request.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual errors::Result<OAuth2Token> Token(const ctx::Context& c) = 0;
};

// The User-Agent parts of the client's own default text.
struct UserAgent {
  std::string RuntimeVersion;
  std::string OS;
  std::string Arch;
  // "<product> <runtime>/<version> <os>/<arch>".
  std::string String() const;
};
// The build's runtime version, operating system and architecture.
UserAgent NewUserAgent();

struct RateLimitConfig {
  int64_t MaxRetries = 0;  // retries after HTTP 429
  int64_t MaxBackoff = 0;  // longest wait between attempts, whole seconds
};

struct configuration {
  std::string Host;
  std::string TeamName;
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;
  std::string TrustedDomainOverride;
  RequestTimeoutDuration RequestTimeout{};
  RateLimitConfig RateLimit;
  ::apiclient::AuthorizationMode AuthorizationMode;
  std::string BearerToken;
  std::string APIKey;
  std::string APISecret;
  std::shared_ptr<TokenSource> OAuth2TokenSource;
  std::string HXVToken;
  std::string WorkloadRole;
  // Carried for callers; the client's HTTP set-up does not read it.
  bool TLSUseBundledCAs = false;
  bool TLSInsecureSkipVerify = false;
  // Asked for by every request (curlhttp::ClientOptions::RootCAs).
  std::function<errors::Result<curlhttp::Roots>()> TLSRootCAs;
  std::string ProxyURL;
  std::shared_ptr<curlhttp::Transport> RoundTripper;
  bool EnableHTTPDebug = false;
  bool EnableHTTPTrace = false;
  bool EnablePrintCurl = false;
  bool PrintCurlSanitization = false;
  bool EnableTelemetry = false;
  std::function<std::string()> UserAgentHook;
  std::optional<std::map<std::string, bool>> ClientFeatures;

  // Stores the pair in DefaultHeader.
  void AddDefaultHeader(std::string name, std::string value) {
    DefaultHeader[std::move(name)] = std::move(value);
  }
};

// Changes a configuration in place; never fails.
using ConfigOption = std::function<void(configuration&)>;

ConfigOption WithRoundTripper(std::shared_ptr<curlhttp::Transport> t);
ConfigOption WithTelemetry(bool on);
ConfigOption WithHost(std::string host);
ConfigOption WithRequestTimeout(RequestTimeoutDuration d);
ConfigOption WithRateLimitMaxRetries(int64_t n);
ConfigOption WithRateLimitMaxBackOff(int64_t seconds);
ConfigOption WithUserAgent(std::string ua);
ConfigOption WithNoAuthorization();
ConfigOption WithHXVToken(std::string token);
ConfigOption WithTeam(std::string team);
ConfigOption WithEnableHTTPDebug(bool on);
ConfigOption WithEnableHTTPTrace(bool on);
ConfigOption WithEnablePrintCurl(bool on);
ConfigOption WithPrintCurlSanitization(bool on);
ConfigOption WithTrustedDomainOverride(std::string host);
ConfigOption WithTLSUseBundledCAs(bool on);
// The roots each request asks for.
ConfigOption WithTLSRootCAs(std::function<errors::Result<curlhttp::Roots>()> roots);
// The pool's roots, captured when the option is made.
ConfigOption WithTLSRootCAs(std::shared_ptr<const rootcerts::CertPool> pool);
ConfigOption WithTLSInsecureSkipVerify(bool on);
ConfigOption WithProxyURL(std::string url);
ConfigOption WithOAuth2TokenSource(std::shared_ptr<TokenSource> source);
ConfigOption WithUserAgentHook(std::function<std::string()> hook);
ConfigOption WithWorkloadRole(std::string role);
// Adds the names to ClientFeatures; names of earlier calls stay.
ConfigOption WithClientFeatures(std::vector<std::string> names);

// Validation errors, compared with errors::Is.
const errors::Error& ErrAuthzModeAPIKeyOrSecretMissing();
const errors::Error& ErrAuthzModeBearerToken();
const errors::Error& ErrAuthzModeInvalid();
const errors::Error& ErrTLSRootCAsConflict();
const errors::Error& ErrOauth2TokenSourceMissing();
const errors::Error& ErrAuthzModeHXVTokenMissing();

// The built-in trusted domains of the service: an API host must be one of
// them or lie under one of them.
const std::vector<std::string_view>& TrustedDomains();

// Defaults, environment, options, validation. Fails with "error while
// parsing environment variables <cause>", the host URL's parse error, a
// trusted-domain message or one of the errors above; no record then.
errors::Result<configuration> newConfiguration(const std::vector<ConfigOption>& options);

namespace detail {
void setConfigDefaults(configuration& cfg);
// A copy of cfg with the VEMOZDQ_ variables applied. Only the prefixed
// names are read: bare names such as HOST or DEBUG belong to other programs
// and must not redirect the client or switch off its TLS checks.
errors::Result<configuration> readConfigFromEnvironment(const configuration& cfg);
errors::Result<configuration> validateConfig(configuration cfg);
errors::Status checkTrustedDomain(const configuration& cfg);
errors::Status checkAuthorization(const configuration& cfg);
errors::Status checkTLSConfig(const configuration& cfg);
// Decimal, or with a 0x/0o/0b prefix (a leading 0 alone: octal), an
// optional sign and single underscores between digits.
errors::Result<int64_t> ParseInt(std::string_view text);
}  // namespace detail

}  // namespace apiclient
