#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "logfields/logfields.h"
#include "slog/text_handler.h"

// Outside the anonymous namespace, so -rdynamic exports them and the stack
// can name them. noinline and work after each call keep their frames.
namespace logfields::stack_test {

// The result goes out through a parameter: a function returning std::string
// would carry an "[abi:cxx11]" tag in its name.
[[gnu::noinline]] void StackTestCaller(slog::Attr* out) {
  *out = Stack();
  asm volatile("" : : "r"(out) : "memory");
}

[[gnu::noinline]] void Recurse(int depth, slog::Attr* out) {
  if (depth == 0) {
    *out = Stack();
  } else {
    Recurse(depth - 1, out);
  }
  asm volatile("" : : "r"(out) : "memory");
}

}  // namespace logfields::stack_test

namespace logfields {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StackTest, FirstFrameIsTheCallersFullName) {
  slog::Attr a;
  stack_test::StackTestCaller(&a);
  EXPECT_EQ(a.key, "stack");
  const std::string stack = a.value.AsString();
  const std::vector<std::string> lines = Lines(stack);
  ASSERT_GE(lines.size(), 4u) << stack;
  EXPECT_EQ(lines[0], "logfields::stack_test::StackTestCaller(slog::Attr*)");
  EXPECT_EQ(lines[1], "\t??:0");
  EXPECT_EQ(stack.back(), '\n');
  EXPECT_EQ(lines.size() % 2, 0u) << "every frame is two lines";
}

TEST(StackTest, TakesAtMost64Frames) {
  slog::Attr a;
  stack_test::Recurse(100, &a);
  const std::vector<std::string> lines = Lines(a.value.AsString());
  ASSERT_EQ(lines.size(), 2u * 64);
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "logfields::stack_test::Recurse(int, slog::Attr*)") << i / 2;
  }
}

TEST(FatalDeathTest, WritesTheRecordThenExitsWithStatus1WithoutCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("clean-up ran\n", stderr); });
        slog::Logger logger(std::make_shared<slog::TextHandler>(STDERR_FILENO, slog::Level::kInfo));
        Fatal(logger, "cannot-continue", slog::String("why", "test"));
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::HasSubstr("level=ERROR msg=cannot-continue why=test\n"),
                       ::testing::Not(::testing::HasSubstr("clean-up ran"))));
}

}  // namespace
}  // namespace logfields
