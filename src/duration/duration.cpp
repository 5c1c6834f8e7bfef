#include "duration/duration.h"

#include <mutex>
#include <random>

namespace duration::detail {

Duration RandomImpl(Duration min, Duration max) {
  if (max <= min) return min;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The span may exceed the signed range (from min() to max()); unsigned
  // arithmetic holds it and wraps back into range when added.
  const uint64_t span = static_cast<uint64_t>(max.count()) - static_cast<uint64_t>(min.count());
  std::uniform_int_distribution<uint64_t> dist(0, span - 1);
  uint64_t offset;
  {
    std::lock_guard lock(mu);
    offset = dist(gen);
  }
  return Duration(static_cast<int64_t>(static_cast<uint64_t>(min.count()) + offset));
}

Duration RoundImpl(Duration d, Duration unit) {
  if (unit <= Duration::zero()) return d;
  const bool negative = d < Duration::zero();
  // The magnitude of the most negative duration does not fit the signed type.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(d.count()) : d.count();
  const auto u = static_cast<uint64_t>(unit.count());
  const uint64_t r = mag % u;
  uint64_t rounded;
  if (r < u - r) {  // 2r < u without overflow
    rounded = mag - r;
  } else if (mag > std::numeric_limits<uint64_t>::max() - (u - r)) {
    rounded = std::numeric_limits<uint64_t>::max();
  } else {
    rounded = mag + (u - r);
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) return Duration(rounded > kMax ? kMax : static_cast<int64_t>(rounded));
  if (rounded > kMax) return Duration::min();
  return Duration(-static_cast<int64_t>(rounded));
}

}  // namespace duration::detail
