// Time arithmetic that saturates instead of overflowing. Every kit function
// that takes a duration converts it and adds it to a time point through these,
// so "wait forever" (hours::max(), a 300-year timeout) stays forever instead
// of wrapping into the past and expiring at once. Pure, safe from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <ratio>

namespace ctx {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// d in the clock's units, clamped to [Duration::min(), Duration::max()].
// A floating-point NaN counts as zero.
template <class Rep, class Period>
constexpr Duration SaturatingDuration(std::chrono::duration<Rep, Period> d) {
  if constexpr (std::same_as<std::chrono::duration<Rep, Period>, Duration>) {
    return d;
  } else {
    using Factor = std::ratio_divide<Period, Duration::period>;
    // long double holds every int64 count exactly, so the bounds compare true.
    const long double v = static_cast<long double>(d.count()) * Factor::num / Factor::den;
    if (v != v) return Duration::zero();
    if (v >= static_cast<long double>(Duration::max().count())) return Duration::max();
    if (v <= static_cast<long double>(Duration::min().count())) return Duration::min();
    return std::chrono::duration_cast<Duration>(d);
  }
}

// t + d, clamped to [TimePoint::min(), TimePoint::max()].
constexpr TimePoint SaturatingAdd(TimePoint t, Duration d) {
  const Duration since = t.time_since_epoch();
  if (d > Duration::zero() && since > Duration::max() - d) return TimePoint::max();
  if (d < Duration::zero() && since < Duration::min() - d) return TimePoint::min();
  return t + d;
}

template <class Rep, class Period>
constexpr TimePoint SaturatingAdd(TimePoint t, std::chrono::duration<Rep, Period> d) {
  return SaturatingAdd(t, SaturatingDuration(d));
}

}  // namespace ctx
