// The protocol-diagnostics settings that the server announces in the
// headers of its answer to the server-sync call: whether diagnostics are
// wanted and how often. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protocoldiag {

inline constexpr std::string_view kHeader = "X-Vemo-Protocol-Diagnostics";
inline constexpr std::string_view kIntervalHeader = "X-Vemo-Protocol-Diagnostics-Interval";
// The only version of the header understood.
inline constexpr std::string_view kVersion = "v1";
// The interval when the server asks for diagnostics without a usable one.
inline constexpr std::chrono::seconds kDefaultInterval{6 * 3600};
inline constexpr std::chrono::seconds kMinInterval{60};
inline constexpr std::chrono::seconds kMaxInterval{7 * 24 * 3600};

struct Settings {
  bool Enabled = false;
  std::chrono::seconds Interval{0};
};

// An answer's header lines in arrival order: name and value. Names compare
// without regard to case; a repeated name's first value counts.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Disabled unless kHeader is "v1" (white space around it ignored). Enabled
// with the interval header's whole seconds clamped to one minute..seven
// days, or with six hours when that header is missing, not a number, or not
// positive. Never fails.
Settings ParseSettings(const Headers& headers);

namespace detail {
// n seconds, clamped to kMinInterval..kMaxInterval.
std::chrono::seconds clampIntervalSeconds(int64_t n);
}  // namespace detail

}  // namespace protocoldiag
