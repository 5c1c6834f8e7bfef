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

}  // namespace
}  // namespace internal
