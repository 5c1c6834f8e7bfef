#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "text/text.h"

namespace text {
namespace {

TEST(FormatDurationTest, MatchesGoDurationString) {
  constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * kUs, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {2200 * kUs, "2.2ms"},
      {1500 * kUs, "1.5ms"},
      {kS, "1s"},
      {7251 * kMs, "7.251s"},
      {3300 * kMs, "3.3s"},
      {kM, "1m0s"},
      {4 * kM + 5 * kS, "4m5s"},
      {4 * kM + 5001 * kMs, "4m5.001s"},
      {8 * kM + 1, "8m0.000000001s"},
      {kH, "1h0m0s"},
      {kH + 30 * kM, "1h30m0s"},
      {5 * kH + 6 * kM + 7001 * kMs, "5h6m7.001s"},
      {-(2 * kM + 3 * kS), "-2m3s"},
      {-1500 * kUs, "-1.5ms"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(FormatDuration(ns), want) << ns;
}

}  // namespace
}  // namespace text
