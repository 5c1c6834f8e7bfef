#include "pathutil/pathutil.h"

#include <gtest/gtest.h>

namespace pathutil {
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

TEST(CleanPathTest, IsIdempotent) {
  for (const char* p : {"a//b/../../..", "/../x/./", "..a/../.", "a/b/c/../../d/"}) {
    const std::string once = CleanPath(p);
    EXPECT_EQ(CleanPath(once), once) << p;
  }
}

TEST(SplitTest, DirAndBaseTakeThePathApartWithoutCleaning) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},     {"a", ".", "a"},
      {"a/b", "a", "b"},  {"a/b/", "a", "b"},
      {"a//b", "a", "b"}, {"/a", "/", "a"},
      {"//a", "/", "a"},  {"/", "/", "/"},
      {"///", "/", "/"},  {"link/../x", "link/..", "x"},
      {"a/.", "a", "."},  {"../..", "..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
}

TEST(JoinTest, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(Join({"/home/u", ".config", "app"}), "/home/u/.config/app");
  EXPECT_EQ(Join({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(Join({".", "prog"}), "prog");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_EQ(Join({"a", "../.."}), "..");
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace pathutil
