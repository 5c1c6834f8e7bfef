#include "timestamp/local.h"

#include <gtest/gtest.h>

#include "testing/scoped_time_zone.h"

namespace timestamp {
namespace {

TEST(LocalTest, ShowsTheInstantWithTheZonesOffsetAtThatInstant) {
  const Time t = FromTimePoint(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1709647629'123456789)));
  EXPECT_EQ(*t.FormatRFC3339(), "2024-03-05T14:07:09.123456789Z");
  {
    vdktest::ScopedTimeZone zone("IST-5:30");
    EXPECT_EQ(*Local(t).FormatRFC3339(), "2024-03-05T19:37:09.123456789+05:30");
  }
  vdktest::ScopedTimeZone zone("UTC0");
  EXPECT_EQ(Local(t).Offset(), 0);
  EXPECT_EQ(Local(t), t);
}

}  // namespace
}  // namespace timestamp
