#include "protocoldiag/protocoldiag.h"

#include <charconv>
#include <optional>

#include "internal/internal.h"

namespace protocoldiag {

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The first value of the header, trimmed; "" when there is none.
std::string_view Get(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (internal::ToLowerASCII(k) == internal::ToLowerASCII(name)) return TrimSpace(v);
  }
  return {};
}

// A signed decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (mag > kMaxPos + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

}  // namespace

namespace detail {
std::chrono::seconds clampIntervalSeconds(int64_t n) {
  if (n < kMinInterval.count()) return kMinInterval;
  if (n > kMaxInterval.count()) return kMaxInterval;
  return std::chrono::seconds(n);
}
}  // namespace detail

Settings ParseSettings(const Headers& headers) {
  if (Get(headers, kHeader) != kVersion) return {};
  std::optional<int64_t> n = ParseInt(Get(headers, kIntervalHeader));
  if (!n || *n <= 0) return {.Enabled = true, .Interval = kDefaultInterval};
  return {.Enabled = true, .Interval = detail::clampIntervalSeconds(*n)};
}

}  // namespace protocoldiag
