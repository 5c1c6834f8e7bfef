// Reading the server's rate-limit and caching headers: whether a failed
// call may be retried, how long to wait first, and how long an answer may be
// cached. Pure functions apart from the random part of the wait; safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"
#include "xbackoff/xbackoff.h"

namespace client::sdk {

inline constexpr std::string_view kRateLimitType = "too_many_requests";
inline constexpr std::string_view kRateLimitRemainingHeader = "X-RateLimit-Remaining";
inline constexpr std::string_view kRateLimitRetryAtHeader = "X-RateLimit-Retry-At";
// The lifetime of an answer without "Cache-Control".
inline constexpr int64_t kDefaultCacheSeconds = 300;

// A signed 64-bit integer whose base follows its prefix ("0x" hexadecimal,
// "0o" or a leading "0" octal, "0b" binary, else decimal), with an optional
// sign and underscores between digits; none for anything else or overflow.
std::optional<int64_t> ParseIntBase0(std::string_view s);

// Whether err, itself and not a wrap, is a remoteError of type
// "too_many_requests" and the answer does not say the limit is spent
// ("X-RateLimit-Remaining" absent, empty, or a number 0 or more).
bool isRetryableRateLimitError(const curlhttp::Response* resp, const errors::Error& err);

// Time until "X-RateLimit-Retry-At" (seconds since 1970) plus a random 0 to
// 2999 ms; -1 ns when the header is absent, empty or not a number.
std::chrono::nanoseconds calculateWaitFromResponse(const curlhttp::Response& resp);
// The larger of the policy's next wait (the policy advances) and
// calculateWaitFromResponse; without a policy the latter alone.
std::chrono::nanoseconds calculateRetryWaitTime(
    const curlhttp::Response& resp, const std::shared_ptr<xbackoff::ExponentialBackOff>& policy);

// One try of a call the service may rate-limit: its failure (empty on
// success), the answer it got (null without one) and whether that failure
// is a rate limit worth waiting out (isRetryableRateLimitError, or the same
// rule applied to a generated operation's answer).
struct RateLimitedTry {
  errors::Error Err;
  const curlhttp::Response* Response = nullptr;
  bool Retryable = false;
};

// Runs attempt until it succeeds or fails with anything but a retryable
// rate limit, waiting between tries under the back-off policy that c
// carries under BackOffCtx (the larger of its wait and the answer's
// "X-RateLimit-Retry-At"). Without a policy, or with a wait of zero or
// less, the rate limit is returned as it came. c's deadline ending a wait,
// or a try failing with c's deadline error while a policy is present, gives
// ErrRateLimitRetriesExceeded; cancellation gives c's error. url names the
// request in the warnings logged.
errors::Status RetryRateLimited(const ctx::Context& c, const std::string& url,
                                const std::function<RateLimitedTry()>& attempt);

struct CacheLifetime {
  bool Cacheable = false;
  int64_t Seconds = 0;
  friend bool operator==(const CacheLifetime&, const CacheLifetime&) = default;
};
// The "Cache-Control" header read: none or empty gives cacheable for 300 s;
// "no-store" or an unreadable "max-age" gives not cacheable; "max-age=N"
// sets the lifetime (the last one wins); other directives change nothing.
CacheLifetime parseCacheControl(const curlhttp::Header& headers);

namespace detail {
// calculateWaitFromResponse at the given moment with the given random part.
std::chrono::nanoseconds WaitFromResponse(const curlhttp::Response& resp,
                                          std::chrono::system_clock::time_point now,
                                          std::chrono::milliseconds jitter);
}  // namespace detail

}  // namespace client::sdk
