#include "client/sdk/ratelimit.h"

#include <limits>
#include <random>

#include "client/sdk/errors.h"
#include "duration/difference.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace client::sdk {
namespace {

constexpr int kMaxJitterMillis = 2999;

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::chrono::milliseconds Jitter() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxJitterMillis)(gen));
}

}  // namespace

std::optional<int64_t> ParseIntBase0(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  // Underscores may only stand between digits (or after a base prefix).
  bool last_digit = prefixed;
  bool any = false;
  uint64_t v = 0;
  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char ch : s) {
    if (ch == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    unsigned d;
    if (ch >= '0' && ch <= '9')
      d = static_cast<unsigned>(ch - '0');
    else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f')
      d = static_cast<unsigned>((ch | 0x20) - 'a' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
    last_digit = true;
    any = true;
  }
  if (!any || !last_digit) return std::nullopt;
  if (neg)
    return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool isRetryableRateLimitError(const curlhttp::Response* resp, const errors::Error& err) {
  if (!err) return false;
  auto remote = errors::Cast<remoteError>(err);
  if (!remote || remote->Type != kRateLimitType) return false;
  std::string remaining = resp ? resp->Headers.Get(kRateLimitRemainingHeader) : std::string();
  if (remaining.empty()) return true;
  auto n = ParseIntBase0(remaining);
  return n && *n >= 0;
}

errors::Status RetryRateLimited(const ctx::Context& c, const std::string& url,
                                const std::function<RateLimitedTry()>& attempt) {
  const auto* found = c.Value<xbackoff::BackOffCtx>();
  std::shared_ptr<xbackoff::ExponentialBackOff> policy = found ? *found : nullptr;
  while (true) {
    RateLimitedTry t = attempt();
    if (!t.Err) return {};
    if (!t.Retryable || t.Response == nullptr) {
      // The deadline may end an attempt (the request fails wrapping it) as
      // well as a wait.
      if (policy && errors::Is(t.Err, ctx::DeadlineExceeded())) {
        return errors::Fail(ErrRateLimitRetriesExceeded());
      }
      return errors::Fail(t.Err);
    }
    if (!policy) return errors::Fail(t.Err);
    auto wait = calculateRetryWaitTime(*t.Response, policy);
    if (wait <= std::chrono::nanoseconds::zero()) return errors::Fail(t.Err);
    slog::Default().Warn("Received ratelimit response, waiting on retry",
                         logfields::URL("url", url), slog::Duration("waitDuration", wait));
    if (c.WaitFor(wait)) {
      if (c.Err() == ctx::DeadlineExceeded()) {
        slog::Default().Warn("Exceeded maximum retry period", logfields::URL("url", url));
        return errors::Fail(ErrRateLimitRetriesExceeded());
      }
      return errors::Fail(c.Err());
    }
  }
}

namespace detail {

std::chrono::nanoseconds WaitFromResponse(const curlhttp::Response& resp,
                                          std::chrono::system_clock::time_point now,
                                          std::chrono::milliseconds jitter) {
  std::string at = resp.Headers.Get(kRateLimitRetryAtHeader);
  if (at.empty()) return std::chrono::nanoseconds(-1);
  auto secs = ParseIntBase0(at);
  // Past these bounds the moment is not one a server means; within them the
  // difference from now still saturates, as any outside time's does.
  constexpr int64_t kMaxSeconds = int64_t{1} << 33;
  if (!secs || *secs > kMaxSeconds || *secs < -kMaxSeconds) return std::chrono::nanoseconds(-1);
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
  return duration::SaturatingSum(duration::SaturatingSub(when, now), jitter);
}

}  // namespace detail

std::chrono::nanoseconds calculateWaitFromResponse(const curlhttp::Response& resp) {
  return detail::WaitFromResponse(resp, std::chrono::system_clock::now(), Jitter());
}

std::chrono::nanoseconds calculateRetryWaitTime(
    const curlhttp::Response& resp, const std::shared_ptr<xbackoff::ExponentialBackOff>& policy) {
  auto server = calculateWaitFromResponse(resp);
  if (!policy) return server;
  auto next = policy->NextBackOff();
  return next > server ? next : server;
}

CacheLifetime parseCacheControl(const curlhttp::Header& headers) {
  std::string value = headers.Get("Cache-Control");
  if (value.empty()) return {true, kDefaultCacheSeconds};
  CacheLifetime out{true, 0};
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = Trim(rest.substr(0, comma));
    if (part == "no-store") return {false, 0};
    if (part.starts_with("max-age")) {
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        auto n = std::string_view(part.substr(eq + 1));
        // A plain decimal integer, as the directive's grammar has it.
        std::string_view digits = n;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
          digits.remove_prefix(1);
        bool ok = !digits.empty() && digits.size() <= 18 &&
                  digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!ok) return {false, 0};
        int64_t v = std::stoll(std::string(digits));
        out.Seconds = n.front() == '-' ? -v : v;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace client::sdk
