// The HTTP client factory of the server API's REST client: each factory
// hands out one shared client, built with fixed transport settings, the
// chosen TLS roots and the chosen proxy, and builds a fresh one at the first
// call made more than five minutes after the last build. A built client is a
// chain: a tracing layer (one client span per request, W3C "traceparent"),
// localTransport (fallback User-Agent and, when VEMO_DEBUG asks for it, a
// cURL line and timing figures on standard error), then libcurl.
//
// Factories and their clients are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "curlhttp/client.h"
#include "curlhttp/http.h"
#include "curlhttp/proxy.h"
#include "errors/errors.h"

namespace httpfactory {

// The User-Agent of requests that carry none and of proxy CONNECT requests
// when the options give none.
inline constexpr std::string_view kDefaultUserAgent = "vemo-httpfactory/0.1.0; no-user-agent-set";
// The environment variable read once per process; the dump is on when its
// value contains kDumpWord (letter case counts).
inline constexpr std::string_view kDebugEnv = "VEMO_DEBUG";
inline constexpr std::string_view kDumpWord = "http.request";

// A client is replaced when strictly older than this.
inline constexpr std::chrono::seconds kClientMaxAge{300};
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr std::chrono::seconds kKeepAlive{30};
inline constexpr long kMaxIdleConns = 100;
inline constexpr std::chrono::seconds kIdleConnTimeout{90};
// Whole-request limit, the answer body included.
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct Options {
  // "" means kDefaultUserAgent.
  std::string UserAgent;
  bool TLSInsecureSkipVerify = false;
  // Trust the built-in root bundle instead of the system's roots.
  bool TLSUseBundledCAs = false;
  // Proxy URL for every request; "" means the environment's choice.
  std::string ForwardProxy;
};

// A cause of the error of a request whose server's certificate the
// built-in root bundle does not vouch for (TLSUseBundledCAs in force): the
// system's roots might, so the message can say how to trust them instead.
// The request's own message is kept.
const errors::Error& ErrNotTrustedByBundledRoots();

// Returns the factory's current client. Never null.
using Factory = std::function<std::shared_ptr<curlhttp::Transport>()>;

// A new factory. Never fails: a client that libcurl cannot set up fails
// each of its requests with the reason.
Factory New(Options options);

// Chooses each request's proxy: a proxy URL, none for a direct connection,
// or an error for the request.
using ProxyFunc =
    std::function<errors::Result<std::optional<std::string>>(const curlhttp::Request&)>;

// The setting ForwardProxy comes from, as errors name it.
inline constexpr std::string_view kForwardProxySetting = "network.forward_proxy";

// The chooser every client of the program uses (curlhttp::ChooseProxy), for
// these options: a non-empty ForwardProxy always wins. Otherwise HTTPS_PROXY
// for https and HTTP_PROXY for http requests (upper-case name first, then
// lower-case), unless NO_PROXY names the request's host. A proxy that does
// not parse, or names no host, fails every request it would carry with
// "invalid proxy address in <setting or variable>: <why>"; the value is not
// repeated.
ProxyFunc ProxyFromOptionsAndEnv(const Options& options);
// The client options that make a factory's clients choose as
// ProxyFromOptionsAndEnv does.
curlhttp::ClientOptions ProxyOptions(const Options& options);

// The request as the dump prints it: "curl", then " -X <method> '<url>'"
// when there is a URL (its password hidden), then the headers and body as
// the API client's printer writes them (credentials "OMITTED"). Never
// fails: bodies are already in memory.
errors::Result<std::string> CurlCommand(const curlhttp::Request& req);

// Whether VEMO_DEBUG asked for the dump; read on the first call only.
bool DumpEnabled();

// The fallback layer: sets UserAgent on requests without one and, with the
// dump on, prints the cURL line before and the timing block after each
// exchange (also when no answer came). Passes everything else to Base.
class localTransport final : public curlhttp::Transport {
 public:
  localTransport(std::string user_agent, std::shared_ptr<curlhttp::Transport> base, bool dump);
  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context& c,
                                               const curlhttp::Request& req) override;

  const std::string UserAgent;
  const std::shared_ptr<curlhttp::Transport> Base;

 private:
  const bool dump_;
};

namespace detail {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// New with the clock that ages clients and the dump switch given.
Factory NewWithClock(Options options, Clock now, bool dump);
// Whether a VEMO_DEBUG value (null when unset) turns the dump on.
bool DumpRequested(const char* value);
// The "==== http metrics ====" block; timing is absent when no answer came,
// and took is then the only figure known.
std::string MetricsBlock(const std::optional<curlhttp::Timing>& timing,
                         std::chrono::nanoseconds took, std::string_view request_id);
// Whether a NO_PROXY value exempts host (without brackets) and port.
using curlhttp::detail::NoProxyMatches;
}  // namespace detail

}  // namespace httpfactory
