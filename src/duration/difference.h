// Saturating sums of durations and differences of time points, beside the
// conversions of duration.h: where a time from outside (a header's moment,
// a token's expiry) meets now, a plain difference in nanoseconds can wrap
// into the opposite sign. Safe from any thread.
#pragma once

#include <chrono>

#include "duration/duration.h"

namespace duration {

// a + b, clamped to [Duration::min(), Duration::max()].
template <class R1, class P1, class R2, class P2>
constexpr Duration SaturatingSum(std::chrono::duration<R1, P1> a, std::chrono::duration<R2, P2> b) {
  Duration::rep out = 0;
  const Duration da = Saturate(a), db = Saturate(b);
  if (__builtin_add_overflow(da.count(), db.count(), &out)) {
    return db > Duration::zero() ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

// a - b, the time from b to a, clamped to [Duration::min(), Duration::max()]:
// how every difference of a time from outside (a header's moment, a token's
// expiry, a file's stamp) and now is taken, since one far from now would
// wrap the plain difference into the opposite sign.
template <class Clock, class D1, class D2>
constexpr Duration SaturatingSub(std::chrono::time_point<Clock, D1> a,
                                 std::chrono::time_point<Clock, D2> b) {
  Duration::rep out = 0;
  const Duration da = Saturate(a.time_since_epoch()), db = Saturate(b.time_since_epoch());
  if (__builtin_sub_overflow(da.count(), db.count(), &out)) {
    return db < Duration::zero() ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

}  // namespace duration
