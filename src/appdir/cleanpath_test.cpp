#include "appdir/cleanpath.h"

#include <gtest/gtest.h>

namespace appdir {
namespace {

TEST(CleanPathTest, ResolvesLexically) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc//def///", "/abc/def"},
      {"a/./b/.", "a/b"},
      {"./a", "a"},
      {"a/b/..", "a"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../c", "/a/c"},
      {"..a/.b./...", "..a/.b./..."},
      {"/tmp//Vardeko", "/tmp/Vardeko"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
}

}  // namespace
}  // namespace appdir
