/*
 * Tests the line editor byte by byte, with no terminal involved. Type plays the part of the read
 * loop: it feeds bytes to one LineEditor, joins what would be echoed and stops at Enter, so tests
 * can compare the kept line with the shown text.
 */
#include "vdk/interaction/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace vdk::interaction::detail {
namespace {

using namespace std::string_literals;

struct Edited {
  std::string line;
  std::string shown;
  bool done;
};

Edited Type(std::string_view bytes, bool echo = true) {
  LineEditor e;
  std::string shown;
  for (char c : bytes) {
    // Bytes after Enter are never fed, which is why "a\nb" yields just "a".
    if (e.done) break;
    shown += e.Feed(c, echo);
  }
  return {e.line, shown, e.done};
}

TEST(LineEditor, EditsAsTyped) {
  struct Case {
    std::string typed;
    std::string line;
    std::string shown;
  };
  // Literals are split after some hex escapes because a following hex digit, such as the c after
  // \x7f, would be read as part of the escape. The s suffix keeps the length of the case with a
  // zero byte, which would otherwise end the string there.
  const Case cases[] = {
      {"ab\r", "ab", "ab"},
      {"ab\x7f"
       "c\r",
       "ac", "ab\b \bc"},
      {"\b\x7f"
       "a\r",
       "a", "a"},                      // nothing to erase
      {"a\x1b[Ab\r", "a[Ab", "a[Ab"},  // the escape itself is dropped
      {"a\tb\x00"
       "c\r"s,
       "abc", "abc"},
      {"caf\xc3\xa9\r", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x9c\x93\x7f"
       "x\r",
       "x", "\xe2\x9c\x93\b \bx"},  // one character erased whole
      {"\xc3"
       "a\r",
       "a", "a"},  // broken sequence dropped
      {"\xff\xc0\x80"
       "a\r",
       "a", "a"},  // invalid bytes dropped
      {"\xe2\x80\xa8"
       "a\r",
       "a", "a"},  // a line separator is not shown
      {"\xc3\x7f"
       "a\r",
       "a", "a"},  // erasing a half-typed character shows nothing
      {"a\nb", "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = Type(c.typed);
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.shown, c.shown);
  }
}

TEST(LineEditor, WithoutEchoShowsNothingNotEvenTheErasing) {
  auto got = Type(
      "se\x7f"
      "cret\r",
      false);
  // The delete removes the e, leaving "s", and "cret" follows.
  EXPECT_EQ(got.line, "scret");
  EXPECT_EQ(got.shown, "");
}

TEST(LineEditor, KeepsOnlyTheFirstBytesOfAnOverlongLine) {
  auto got = Type(std::string(kMaxLineBytes + 10, 'a') + "\r");
  // Of 4106 typed bytes the last ten are neither kept nor echoed.
  EXPECT_EQ(got.line.size(), kMaxLineBytes);
  EXPECT_EQ(got.shown.size(), kMaxLineBytes);
}

}  // namespace
}  // namespace vdk::interaction::detail
