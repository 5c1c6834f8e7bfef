#include "text/sprintf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

namespace text {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, FormatsCommonVerbsAsMessagesUseThem) {
  struct Case {
    std::string got, want;
  };
  std::string s = "x";
  const char* null_text = nullptr;
  std::optional<int> none;
  Case cases[] = {
      {Sprintf("failed after %d attempts: %s", 1000, std::string("/tmp/a")),
       "failed after 1000 attempts: /tmp/a"},
      {Sprintf("%v %v %v", true, -5, 7u), "true -5 7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x %08b", 255, 255, 255, 5), "ff FF 0xff 00000101"},
      {Sprintf("%x % x", std::string("\x01\xab"), std::string("ab")), "01ab 61 62"},
      {Sprintf("%.3s|%6s|%-4s|", "abcdef", "ab", "ab"), "abc|    ab|ab  |"},
      {Sprintf("%s and %v", Named{}, Named{}), "named and named"},
      {Sprintf("%v %s", null_text, none), "<nil> %!s(<nil>)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%d", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%c%c", 'h', U'é'), "hé"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%T %T", s, 3), "string int"},
      {Sprintf("%d", s), "%!d(string=x)"},
      {Sprintf("%s %s", 1), "%!s(int=1) %!s(MISSING)"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, QuotesFloatsAndDurationsAsGoWritesThem) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Sprintf("%q", std::string("a\"b\n\xff")), R"("a\"b\n\xff")"},
      {Sprintf("%q %+q", "caf\u00e9", "caf\u00e9"), "\"caf\u00e9\" \"caf\\u00e9\""},
      {Sprintf("%#v", "tab\t"), R"("tab\t")"},
      {Sprintf("%q %q", 'x', U'\u263a'), "'x' '\u263a'"},
      {Sprintf("%v %v %v %v", 1e6, 0.1, 3.0, -0.0), "1e+06 0.1 3 -0"},
      {Sprintf("%v %v", 123456789.0, 1e-7), "1.23456789e+08 1e-07"},
      {Sprintf("%.2f|%8.3f|%-8.1f|%08.2f", 3.14159, 3.14159, 2.25, -1.5),
       "3.14|   3.142|2.2     |-0001.50"},
      {Sprintf("%f %e %E %g", 1234.5678, 1234.5678, 1234.5678, 1234.5678),
       "1234.567800 1.234568e+03 1.234568E+03 1234.5678"},
      {Sprintf("%+.1e %.3g", 12345.0, 12345.0), "+1.2e+04 1.23e+04"},
      {Sprintf("%v %v", std::numeric_limits<double>::quiet_NaN(),
               -std::numeric_limits<double>::infinity()),
       "NaN -Inf"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%s|%q", std::chrono::minutes(90), std::chrono::microseconds(3)),
       "1h30m0s|\"3\u00b5s\""},
      {Sprintf("%v", std::chrono::nanoseconds(0)), "0s"},
      // Too long for nanoseconds: the longest duration, not a wrapped one.
      {Sprintf("%v %v", std::chrono::hours::max(), std::chrono::hours::min()),
       "2562047h47m16.854775807s -2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, OperandsOfVerbCountsEveryConsumingDirective) {
  EXPECT_EQ(OperandsOfVerb("%w: %d%% of %s: %w", 'w'), (std::vector<size_t>{0, 3}));
  EXPECT_TRUE(OperandsOfVerb("no verbs", 'w').empty());
}

TEST(SprintfTest, FollowsGoForPrefixesPrecisionAndLists) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Sprintf("%#b %#o %#o %#.3o", 5, 8, 0, 8), "0b101 010 0 010"},
      {Sprintf("[%.0d] [%3.0d] [%.0d]", 0, 0, 7), "[] [   ] [7]"},
      {Sprintf("%c|%q", uint64_t{0x100000041}, int64_t{-1}), "\uFFFD|'\uFFFD'"},
      {Sprintf("%3d|%-3v|%q", std::vector<int>{1, 2}, std::vector<std::string>{"a"},
               std::vector<std::string>{"x", "y"}),
       "[  1   2]|[a  ]|[\"x\" \"y\"]"},
      {Sprintf("%.2x", std::string("\u00e9t\u00e9")), "c3a9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, MalformedFormatsAreWrittenIntoTheText) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      // A number too long for a width or precision ends the format, as Go does,
      // instead of overflowing or asking for a gigabyte of padding.
      {Sprintf("a%99999999999d", 1), "a%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%1000000000s|", "x"), "%!(NOVERB)%!(EXTRA string=x)"},
      {Sprintf("%.4294967297f", 1.5), "%!(NOVERB)%!(EXTRA float64=1.5)"},
      {Sprintf("%-", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%5.", 1), "%!.(int=1)"},
      // A verb is a whole character, never one byte of it.
      {Sprintf("%\u00e9|%\u00e9", 1), "%!\u00e9(int=1)|%!\u00e9(MISSING)"},
      {Sprintf("%\xff!", 1), "%!\uFFFD(int=1)!"},
      {Sprintf("%!%d", 1, 2), "%!!(int=1)2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Every truncation of a busy format formats without reading past its end.
  std::string f = "%-+# 010.3v|%5.2%|%\u00e9|%w|%!";
  for (size_t n = 0; n <= f.size(); ++n) {
    Sprintf(std::string_view(f).substr(0, n), 1.5, "s", 3, static_cast<const char*>(nullptr));
  }
}

TEST(SprintfTest, ExplicitOperandIndexes) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]s %[1]q", "a"), "a \"a\""},
      {Sprintf("%[2]d %d", 1, 2, 3), "2 3"},  // goes on after the index, no EXTRA
      {Sprintf("%[1]d", 1, 2), "1"},
      {Sprintf("%6.2[1]f|%-4[2]v|", 3.14159, "x"), "  3.14|x   |"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[0]d %[x]d %[]d", 1), "%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)"},
      {Sprintf("%[2]5d", 1, 2), "%!d(BADINDEX)"},  // an index goes after the width
      {Sprintf("%[1", 1), "%!(NOVERB)"},
      {Sprintf("%[1x", 1), "%!x(BADINDEX)"},
      {Sprintf("%[2]d %d", 1, 2), "2 %!d(MISSING)"},
      {Sprintf("%[1]%", 1), "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, TextsOfElementsMadeOnTheFlyAreCopiedNotBorrowed) {
  auto made = std::views::iota(1, 4) | std::views::transform([](int i) {
                return std::string(20, static_cast<char>('a' + i));
              });
  EXPECT_EQ(Sprintf("%v", made), "[" + std::string(20, 'b') + " " + std::string(20, 'c') + " " +
                                     std::string(20, 'd') + "]");
}

TEST(SprintfTest, FloatsPrintTheirOwnShortestForm) {
  EXPECT_EQ(Sprintf("%v %g %T", 0.1f, 1.0f / 3, 0.5f), "0.1 0.33333334 float32");
  EXPECT_EQ(Sprintf("%v", 0.1), "0.1");
  EXPECT_EQ(Sprintf("%v", static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(Sprintf("%.3f %e", 0.1f, 16777216.0f), "0.100 1.677722e+07");
  EXPECT_EQ(Sprintf("%v", std::vector<float>{0.1f, 2.5f}), "[0.1 2.5]");
}

TEST(SprintfTest, OperandsOfVerbAgreesWithFormat) {
  // The %w indexes must be the operands Format gives those directives.
  struct Case {
    std::string_view format;
    std::vector<size_t> want;
  };
  Case cases[] = {
      {"%w: %d%% of %s: %w", {0, 3}}, {"%5%%w %! %w", {0, 2}},    {"%\u00e9 %-08.3w %w", {1, 2}},
      {"%w %99999999999d %w", {0}},   {"%[2]w %[1]s %w", {1, 1}}, {"%[3]w %w", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(OperandsOfVerb(c.format, 'w', 2), c.want) << c.format;
}

}  // namespace
}  // namespace text
