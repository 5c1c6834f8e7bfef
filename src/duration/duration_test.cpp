#include "duration/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "duration/difference.h"

namespace duration {
namespace {

using namespace std::chrono_literals;

TEST(RoundTest, RoundsHalvesAwayFromZero) {
  struct Case {
    Duration d, unit, want;
  };
  const Case cases[] = {
      {90s, 1min, 2min},
      {89s, 1min, 1min},
      {-90s, 1min, -2min},
      {-89s, 1min, -1min},
      {30s, 1min, 1min},
      {29s, 1min, 0min},
      {1500ms, 1s, 2s},
      {-1500ms, 1s, -2s},
      {1499ms, 1s, 1s},
      {7s, 0s, 7s},
      {7s, -1s, 7s},
      {0s, 1min, 0s},
      {Duration::max(), 1h, Duration::max()},
      {Duration::min(), 1h, Duration::min()},
      {Duration::max(), 1ns, Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Round(c.d, c.unit), c.want) << c.d.count() << " to " << c.unit.count();
  }
}

TEST(RoundTest, ForeverInCoarseUnitsDoesNotWrap) {
  // The largest whole minute that a Duration holds, not a wrapped value.
  EXPECT_EQ(Round(std::chrono::hours::max(), 1min), Duration(9223372020000000000));
  EXPECT_EQ(Round(-std::chrono::hours::max(), 1min), Duration(-9223372020000000000));
  EXPECT_EQ(Round(90s, std::chrono::hours::max()), 0s);
  EXPECT_EQ(Round(std::chrono::duration<double>(89.6), 1s), 90s);
}

TEST(RandomTest, StaysInTheHalfOpenRange) {
  for (int i = 0; i < 1000; ++i) {
    Duration d = Random(10s, 30s);
    ASSERT_GE(d, 10s);
    ASSERT_LT(d, 30s);
  }
  EXPECT_EQ(Random(5s, 5s + 1ns), 5s);
  EXPECT_EQ(Random(5s, 5s), 5s);
  Duration wide = Random(Duration::min(), Duration::max());
  EXPECT_LT(wide, Duration::max());
  Duration forever = Random(1h, std::chrono::hours::max());
  EXPECT_GE(forever, 1h);
}

TEST(SaturateTest, ConversionsAndSumsClampAtTheClocksEnds) {
  EXPECT_EQ(Saturate(std::chrono::hours::max()), Duration::max());
  EXPECT_EQ(Saturate(std::chrono::hours::min()), Duration::min());
  EXPECT_EQ(Saturate(std::chrono::milliseconds::max()), Duration::max());
  EXPECT_EQ(Saturate(std::chrono::duration<double>(-1e300)), Duration::min());
  EXPECT_EQ(Saturate(std::chrono::duration<double>(std::nan(""))), Duration::zero());
  EXPECT_EQ(Saturate(1500ms), Duration(1'500'000'000));
  EXPECT_EQ(Saturate(std::chrono::duration<double>(0.25)), 250ms);
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  const TimePoint now = Clock::now();
  EXPECT_EQ(SaturatingAdd(now, std::chrono::hours::max()), TimePoint::max());
  EXPECT_EQ(SaturatingAdd(TimePoint::min() + 1s, -2s), TimePoint::min());
  EXPECT_EQ(SaturatingAdd(TimePoint::max() - 1s, 2s), TimePoint::max());
  EXPECT_EQ(SaturatingAdd(now, 5s), now + 5s);
}

TEST(SaturateTest, DifferencesOfFarTimesAndSumsClampInsteadOfWrapping) {
  using Sys = std::chrono::system_clock;
  using Seconds = std::chrono::time_point<Sys, std::chrono::seconds>;
  // A header's moment 8.1e9 s before the epoch taken from now: the plain
  // difference in nanoseconds wraps.
  const auto now = Sys::time_point(std::chrono::nanoseconds(1'797'608'808'695'634'044));
  EXPECT_EQ(SaturatingSub(Seconds(std::chrono::seconds(-8'100'000'000)), now), Duration::min());
  EXPECT_EQ(SaturatingSub(now, Seconds(std::chrono::seconds(-8'100'000'000))), Duration::max());
  EXPECT_EQ(SaturatingSub(Sys::time_point::max(), Sys::time_point::min()), Duration::max());
  EXPECT_EQ(SaturatingSub(now + 3s, now), 3s);
  EXPECT_EQ(SaturatingSub(now, now + 3s), -3s);
  EXPECT_EQ(SaturatingSum(Duration::max(), 1ms), Duration::max());
  EXPECT_EQ(SaturatingSum(Duration::min(), -1ms), Duration::min());
  EXPECT_EQ(SaturatingSum(std::chrono::hours::max(), -1s), Duration::max() - 1s);
  EXPECT_EQ(SaturatingSum(2s, -500ms), 1500ms);
}

}  // namespace
}  // namespace duration
