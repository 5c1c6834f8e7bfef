#include "text/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace text {
namespace {

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(ParseDecimal, AcceptsSignsAndLeadingZerosWithinBounds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2", 2},
      {"+1", 1},
      {"-1", -1},
      {"007", 7},
      {"-9223372036854775808", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"two", std::nullopt},
      {"1_000", std::nullopt},
      {" 3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimal(c.in, kMin, kMax), c.want) << c.in;
  }
  EXPECT_EQ(ParseDecimal("4", 1, 3), std::nullopt);
  EXPECT_EQ(ParseDecimal("0", 1, 3), std::nullopt);
  EXPECT_EQ(ParseDecimal("3", 1, 3), 3);
}

}  // namespace
}  // namespace text
