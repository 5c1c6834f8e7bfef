#include "internal/internal.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace internal
