// Making REST clients: per account (token source), for device enrolment (no
// credentials), per team (with its RSA-2048 key for sealed answers, a token
// source or a workload token), and the two factories each client holds: the
// shared HTTP clients of hand-built requests (one User-Agent layer over
// httpfactory's client) and a fresh generated API client per operation.
// In workload-token mode the generated client's 401 answers end the command
// with exit code 124 (token expired) or 125 (token not valid).
//
// Constructors are safe from any thread; AllClientFeatures is computed once
// per process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "client/sdk/options.h"
#include "client/sdk/request.h"

namespace client::sdk {

inline constexpr std::string_view kHXVTokenName = "HXV_TOKEN";
inline constexpr std::string_view kTokenExpiredHeader = "X-Token-Expired";
inline constexpr int kExitTokenExpired = 124;
inline constexpr int kExitTokenInvalid = 125;
inline constexpr int kTeamKeyBits = 2048;
inline constexpr std::string_view kTeamKeyAlg = "RSA-OAEP-256";

// A token source whose every token is ("Bearer", token). Never fails.
std::shared_ptr<apiclient::TokenSource> NewStaticTokenSource(std::string token);

// A team client's setting, applied in order.
using TeamClientOption = std::function<void(remoteClient&)>;
TeamClientOption WithTokenSource(std::shared_ptr<apiclient::TokenSource> source);
TeamClientOption WithHXVToken(std::string token);
TeamClientOption WithWorkloadRole(std::string role);

// The constructors fail with "remote client creation with invalid URL:
// <CreateSafeURL's error>". A team client makes its key pair for revealed
// passwords on the first reveal, which fails with the key generation's or
// the public key encoding's error.
errors::Result<std::shared_ptr<CompositeClient>> New(std::shared_ptr<apiclient::TokenSource> source,
                                                     std::string_view base_url,
                                                     const Options& opts);
errors::Result<std::shared_ptr<DeviceEnrollmentClient>> NewClientEnrollmentClient(
    std::string_view base_url, const Options& opts);
errors::Result<std::shared_ptr<TeamClient>> NewTeamClient(
    std::string_view team, std::string_view base_url,
    const std::vector<TeamClientOption>& team_options, const Options& opts);
// The identifier (ID()) that a team client of team at base_url has, without
// making the client: what local caches of the account are keyed by. Fails
// as the constructors do on a bad URL.
errors::Result<std::string> TeamClientID(std::string_view team, std::string_view base_url);

// The helper service's client maker. With httpClientFactory set, all its
// clients share that factory's HTTP clients.
struct DefaultClientFactory {
  httpfactory::Factory httpClientFactory;
  errors::Result<std::shared_ptr<CompositeClient>> NewCompositeClient(
      std::shared_ptr<apiclient::TokenSource> source, std::string_view base_url,
      const Options& opts) const;
};

// A factory of HTTP clients that set the builder's User-Agent on every
// request, over httpfactory's shared client for opts.
httpfactory::Factory NewHTTPClientFactory(const Options& opts);

// A factory of generated API clients for base_url with extra options after
// the common ones. Each call fails with "failed to parse current URL <url>:
// <error>", "failed to load system cert pool", or NewAPIClient's error.
ZDQClientFactory NewZDQClientFactory(std::string base_url,
                                     std::vector<apiclient::ConfigOption> extra, Options opts);

// The sixteen released client features, in their order (plus beta features
// switched on in the first caller's context: none today).
const std::vector<std::string>& AllClientFeatures(const ctx::Context& c);

// A layer of the transport chain over rt.
class layeredTransport : public curlhttp::Transport {
 public:
  layeredTransport(std::shared_ptr<curlhttp::Transport> rt, Options opts)
      : rt_(std::move(rt)), opts_(std::move(opts)) {}

 protected:
  std::shared_ptr<curlhttp::Transport> rt_;
  Options opts_;
};

// Sets the builder's User-Agent on every request, then sends through rt.
class userAgentRoundTripper final : public layeredTransport {
 public:
  using layeredTransport::layeredTransport;
  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context& c,
                                               const curlhttp::Request& req) override;
};

// Turns a 401 answer into the workload token's exit error (see
// tokenExchangerCheck); every other answer passes unchanged.
class tokenExchangerRoundTripper final : public layeredTransport {
 public:
  using layeredTransport::layeredTransport;
  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context& c,
                                               const curlhttp::Request& req) override;
};

// Nil for an answer other than 401; else an exit error: 124 "HXV_TOKEN has
// expired" when "X-Token-Expired" is exactly "true", otherwise 125
// "HXV_TOKEN is not valid", followed by ": <message>" when the body is an
// APIError with a message.
errors::Error tokenExchangerCheck(const curlhttp::Response& resp);

namespace detail {
// The "o" attribute: the first letters of the operating system's and the
// processor architecture's names ("la" for linux/amd64).
std::string PlatformInitials(std::string_view os, std::string_view arch);
// The build target's names ("linux", "amd64").
std::string_view BuildOS();
std::string_view BuildArch();
}  // namespace detail

}  // namespace client::sdk
