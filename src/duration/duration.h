// Random and rounded durations: the jittered delays of background clean-up
// and the whole-minute validity texts. Durations are nanoseconds, as the
// rest of the program's timing; arguments of any std::chrono type convert
// saturating, so "forever" (hours::max()) stays the largest duration instead
// of wrapping. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace duration {

using Duration = std::chrono::nanoseconds;

// d in nanoseconds, clamped to [Duration::min(), Duration::max()]: the one
// conversion every kit function that takes a duration goes through, so that
// "forever" (hours::max(), a 300-year timeout) never wraps into the past. A
// floating-point NaN counts as zero.
template <class Rep, class Period>
constexpr Duration Saturate(std::chrono::duration<Rep, Period> d) {
  if constexpr (std::is_same_v<std::chrono::duration<Rep, Period>, Duration>) {
    return d;
  } else {
    using Factor = std::ratio_divide<Period, Duration::period>;
    // long double holds every int64 count exactly, so the bounds compare true.
    const long double v = static_cast<long double>(d.count()) * Factor::num / Factor::den;
    if (v != v) return Duration::zero();
    if (v >= static_cast<long double>(Duration::max().count())) return Duration::max();
    if (v <= static_cast<long double>(Duration::min().count())) return Duration::min();
    if constexpr (std::is_floating_point_v<Rep>) {
      return Duration(static_cast<Duration::rep>(v));
    } else {
      return std::chrono::duration_cast<Duration>(d);
    }
  }
}

// t + d, clamped to the time points the clock can hold.
template <class Clock, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Duration> SaturatingAdd(
    std::chrono::time_point<Clock, Duration> t, std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  const Duration dd = Saturate(d);
  const Duration since = t.time_since_epoch();
  if (dd > Duration::zero() && since > Duration::max() - dd) return TimePoint::max();
  if (dd < Duration::zero() && since < Duration::min() - dd) return TimePoint::min();
  return t + dd;
}

namespace detail {
Duration RandomImpl(Duration min, Duration max);
Duration RoundImpl(Duration d, Duration unit);
}  // namespace detail

// A duration drawn uniformly from [min, max), from a process-wide generator.
// max must lie above min; otherwise min comes back.
template <class R1, class P1, class R2, class P2>
Duration Random(std::chrono::duration<R1, P1> min, std::chrono::duration<R2, P2> max) {
  return detail::RandomImpl(Saturate(min), Saturate(max));
}

// d rounded to the nearest multiple of unit, halves away from zero (90s to
// a minute is 2m, -90s is -2m). A unit of zero or below gives d unchanged.
// A result beyond the range of Duration is clamped to it.
template <class R1, class P1, class R2, class P2>
Duration Round(std::chrono::duration<R1, P1> d, std::chrono::duration<R2, P2> unit) {
  return detail::RoundImpl(Saturate(d), Saturate(unit));
}

}  // namespace duration
