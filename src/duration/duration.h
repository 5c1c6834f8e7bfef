// Random and rounded durations: the jittered delays of background clean-up
// and the whole-minute validity texts. Durations are nanoseconds, as the
// rest of the program's timing; arguments of any std::chrono type convert
// saturating, so "forever" (hours::max()) stays the largest duration instead
// of wrapping. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace duration {

using Duration = std::chrono::nanoseconds;

namespace detail {
// d in nanoseconds, clamped to the range of Duration.
template <class Rep, class Period>
constexpr Duration Saturate(std::chrono::duration<Rep, Period> d) {
  using Limits = std::numeric_limits<Duration::rep>;
  using LD = std::chrono::duration<long double, std::nano>;
  const long double ns = std::chrono::duration_cast<LD>(d).count();
  if (ns >= static_cast<long double>(Limits::max())) return Duration::max();
  if (ns <= static_cast<long double>(Limits::min())) return Duration::min();
  if constexpr (std::is_floating_point_v<Rep>) {
    return Duration(static_cast<Duration::rep>(ns));
  } else {
    return std::chrono::duration_cast<Duration>(d);
  }
}
Duration RandomImpl(Duration min, Duration max);
Duration RoundImpl(Duration d, Duration unit);
}  // namespace detail

// A duration drawn uniformly from [min, max), from a process-wide generator.
// max must lie above min; otherwise min comes back.
template <class R1, class P1, class R2, class P2>
Duration Random(std::chrono::duration<R1, P1> min, std::chrono::duration<R2, P2> max) {
  return detail::RandomImpl(detail::Saturate(min), detail::Saturate(max));
}

// d rounded to the nearest multiple of unit, halves away from zero (90s to
// a minute is 2m, -90s is -2m). A unit of zero or below gives d unchanged.
// A result beyond the range of Duration is clamped to it.
template <class R1, class P1, class R2, class P2>
Duration Round(std::chrono::duration<R1, P1> d, std::chrono::duration<R2, P2> unit) {
  return detail::RoundImpl(detail::Saturate(d), detail::Saturate(unit));
}

}  // namespace duration
