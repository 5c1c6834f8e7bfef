// The authorization step run before every attempt of every request, and the
// cache of the service token that the API-key mode trades its key and
// secret for. The cache is the client's only shared mutable state; it has
// its own lock and is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/configuration.h"
#include "apiclient/gen/agent.h"
#include "curlhttp/http.h"
#include "timestamp/timestamp.h"

namespace apiclient {

class authTokenCache {
 public:
  // An empty cache over cfg (which must outlive it).
  explicit authTokenCache(const configuration& cfg) : config_(cfg) {}

  // The bearer text of a service token that is not about to expire,
  // requesting a new one when none is cached or when the current time is
  // past the expiry minus a random margin below 120 s. Holds the lock
  // throughout, so concurrent callers wait for one request. Fails with the
  // token request's error and keeps the old token then.
  errors::Result<std::string> GetToken(const ctx::Context& c);
  // Replaces the cached token.
  void SetToken(std::string bearer_token, timestamp::Time expires_at, std::string team_name);

 private:
  std::mutex mux_;
  std::optional<AuthTokenResponse> serviceToken_;
  const configuration& config_;
};

// Longest time a service-token request may take; it carries none of the
// client's own settings.
inline constexpr std::chrono::seconds kServiceTokenTimeout{60};

// Requests a new service token: POST "<Host>/v1/teams/<team>/service_token"
// with {"key_id", "key_secret"}, on a plain client trusting the system's
// roots. Fails with the transport's or decoder's error unchanged, the 401
// message, the team-mismatch message, or the unexpected-status message.
errors::Result<AuthTokenResponse> createServiceToken(const ctx::Context& c,
                                                     const configuration& cfg);

namespace detail {
// Sets the credential headers of cfg's mode on req, then the User-Agent of
// the hook. Fails with the token source's or token request's error, or
// ErrAuthzModeInvalid for an unknown mode.
errors::Status Authorize(const ctx::Context& c, const configuration& cfg, authTokenCache& cache,
                         curlhttp::Request& req);
}  // namespace detail

}  // namespace apiclient
