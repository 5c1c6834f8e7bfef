// Checks of the addresses the client talks to or hands to a browser, and the
// environment switches of workload mode. Every service URL passes through
// CreateSafeURL; ValidateProxyURL checks the forward-proxy setting.
//
// The insecure-HTTP switch is read from VDK_ALLOW_INSECURE_HTTP once, while
// the program starts, and only read afterwards: every function here is safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "slog/slog.h"
#include "urlparse/urlparse.h"

namespace utils {

// Sentinels of CreateSafeURL, compared with errors::Is.
const errors::Error& ErrOnlyHttps();          // "only 'https' scheme is permitted"
const errors::Error& ErrOnlyHttpHttps();      // "only 'https' or 'http' schemes are permitted"
const errors::Error& ErrInvalidHostnameIP();  // "not a valid RFC1123 hostname or IP address"
const errors::Error& ErrInvalidPortNumber();  // "invalid port number"
const errors::Error& ErrInvalidPortRange();   // "port number outside valid range"

inline constexpr std::string_view kAllowInsecureHTTPEnv = "VDK_ALLOW_INSECURE_HTTP";
inline constexpr std::string_view kHXVAddrEnv = "HXV_ADDR";
inline constexpr std::string_view kHXVTokenEnv = "HXV_TOKEN";

// Whether plain-HTTP service URLs are allowed (VDK_ALLOW_INSECURE_HTTP, read
// at start).
bool AllowInsecureHTTP();

// Logs through logger what reading VDK_ALLOW_INSECURE_HTTP at start found:
// the warning for a value that is no truth value, then the debug record of
// the switch. Read before main, when no logger says anything yet, those
// records wait for this call: the program makes it once, before the
// command runs, with the logger of start-up (standard error, information
// level and above). The environment is not read again.
void LogAllowInsecureHTTPReading(const slog::Logger& logger);

// The URL parsed, when it is an https URL (or http, when insecure HTTP is
// allowed) whose host is a host name or an IP address and whose port, when
// written, lies in 1..65535. The URL comes back as written. Fails with
// "could not parse URL: <parser error>" (the parser's error as cause) or with
// one of the sentinels above.
errors::Result<urlparse::URL> CreateSafeURL(std::string_view text);

// A service's base URL, which request paths are appended to
// ("<base>/client_enrollment"): CreateSafeURL's URL with its path read as the
// one base it names, each run of "/" made one and a trailing "/" dropped.
// So "https://h/v1/", "https://h//v1//" and "https://h/v1" are one base
// ("https://h/v1"), as are "https://h", "https://h/" and "https://h//"
// ("https://h"), and no request path holds "//". Query and fragment are left
// as written. Fails as CreateSafeURL does.
errors::Result<urlparse::URL> CreateSafeBaseURL(std::string_view text);

// The workload-mode API base URL from HXV_ADDR: trailing "/" removed, "/v1"
// appended unless the text ends in "/v<digits>", then CreateSafeBaseURL.
// Fails with EnvString's error, or "could not parse HXV_ADDR (from <text>):
// <error>" wrapping CreateSafeBaseURL's.
errors::Result<urlparse::URL> GetHXVAddr();

// The variable's value. Fails with "environment variable <name> is not set"
// or "environment variable <name> is empty".
errors::Result<std::string> EnvString(std::string_view name);

// ParseProxyURL's failure for a value whose scheme is not followed by "//",
// which may be a user name and is not shown.
inline constexpr std::string_view kProxySchemeNotShown =
    "unsupported scheme (the value holds \"://\" but does not start with a scheme and \"://\")";

// A forward-proxy setting parsed: "http://" is put in front of a text
// without "://"; the scheme must be http, https or socks5 and the host must
// name both a host and a port. Fails with "error parsing url: ..." (the
// parser's error, which quotes no byte that may be a user part's),
// "unsupported scheme '<scheme>'" (kProxySchemeNotShown when no "//"
// follows the scheme) or "must be in the format 'host:port': <splitter
// error or <nil>>". The value itself is never repeated.
errors::Result<urlparse::URL> ParseProxyURL(std::string_view text);
// ParseProxyURL's error alone; success when the setting is acceptable.
errors::Status ValidateProxyURL(std::string_view text);

// True when HXV_TOKEN is in the environment, even with an empty value.
bool IsNHIFlow();

namespace detail {
// The switch's value for the variable's text (null when absent), logging
// the start-up records through logger.
bool ReadAllowInsecureHTTP(const char* value, const slog::Logger& logger);
// For tests: sets the switch, returning the value it had.
bool SetAllowInsecureHTTPForTest(bool allow);
// Whether host is a name CreateSafeURL accepts: labels of letters, digits
// and hyphens (not first) joined by dots, ending in a part of letters and
// digits that starts with a letter, each 1 to 63 long.
bool IsServiceHostname(std::string_view host);
}  // namespace detail

}  // namespace utils
