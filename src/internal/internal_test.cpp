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

}  // namespace
}  // namespace internal
