#include "internal/internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace internal {
namespace {

TEST(RemovePointerTest, GivesTheValueOrTheZeroValue) {
  const std::string s = "abc";
  EXPECT_EQ(RemovePointer(&s), "abc");
  EXPECT_EQ(RemovePointer<std::string>(nullptr), "");
  const int n = 7;
  EXPECT_EQ(RemovePointer(&n), 7);
  EXPECT_EQ(RemovePointer<int>(nullptr), 0);
}

TEST(ParseBoolTest, AcceptsOnlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  for (const char* x : {"", "yes", "on", "tRUE", " true", "2"})
    EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

TEST(ToLowerASCIITest, LowersOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("VDK_Feature-9 \xc3\x84"), "vdk_feature-9 \xc3\x84");
}

TEST(ParseInt64Test, AcceptsWhatASignedDecimalParserAccepts) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } const cases[] = {
      {"0", 0},
      {"+60", 60},
      {"-120", -120},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& tc : cases) {
    auto got = ParseInt64(tc.in);
    if (tc.want) {
      ASSERT_TRUE(got) << tc.in;
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_TRUE(got.error().Message().starts_with("strconv.ParseInt: parsing ")) << tc.in;
    }
  }
}

TEST(ParseUintTest, DigitsOnlyWithinTheBitsAndGosMessages) {
  struct Case {
    std::string_view in;
    int bits;
    std::optional<uint64_t> want;
    std::string_view err;
  } const cases[] = {
      {"0", 32, 0, ""},
      {"4294967295", 32, 4294967295u, ""},
      {"18446744073709551615", 64, UINT64_MAX, ""},
      {"4294967296", 32, std::nullopt,
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"18446744073709551616", 64, std::nullopt,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"99999999999x", 32, std::nullopt,
       "strconv.ParseUint: parsing \"99999999999x\": value out of range"},
      {"12x", 32, std::nullopt, "strconv.ParseUint: parsing \"12x\": invalid syntax"},
      {"+1", 32, std::nullopt, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"", 32, std::nullopt, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const Case& tc : cases) {
    auto got = ParseUint(tc.in, tc.bits);
    if (tc.want) {
      ASSERT_TRUE(got) << tc.in;
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_EQ(got.error().Message(), tc.err);
    }
  }
}

}  // namespace
}  // namespace internal
