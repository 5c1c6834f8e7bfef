#include "terminal/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "text/text.h"

namespace terminal {
namespace {

// What a writer hands its sink.
struct Recorder {
  std::string got;
  Writer W() {
    return Writer([this](std::string_view s) -> errors::Status {
      got += s;
      return {};
    });
  }
};

TEST(Writer, OutsideOperandsAreEscapedAndOurOwnTextIsKept) {
  struct Case {
    const char* name;
    std::string operand;
    std::string shown;  // what "%d: %s\n" shows of it
  };
  const Case cases[] = {
      {"cursor up, erase line", "a\x1b[1A\x1b[2Kb", "a\\x1b[1A\\x1b[2Kb"},
      {"window title", "\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"carriage return and backspace", "ok\r\bno", "ok\\r\\bno"},
      {"C1 control", "x\u0085y\u009b2J", "x\\u0085y\\u009b2J"},
      {"bidirectional override", "abc\u202edef", "abc\\u202edef"},
      {"invalid byte", "\xff", "\\xff"},
      {"tabs, line feeds and visible text pass", "a\tb\nc \u00e9\u2713", "a\tb\nc \u00e9\u2713"},
  };
  for (const auto& c : cases) {
    Recorder r;
    ASSERT_TRUE(r.W().Printf("%d: %s\n", 1, c.operand)) << c.name;
    EXPECT_EQ(r.got, "1: " + c.shown + "\n") << c.name;
  }
}

// An error built anywhere from outside text (a proxy variable, a typed
// URL) reaches standard error without its user part; names stay.
TEST(Writer, AMaskingWriterHidesEveryURLUserPart) {
  Recorder r;
  const Writer w = r.W().Masking();
  ASSERT_TRUE(w.Printf("error: invalid proxy address %q: %s\n",
                       "http://alice:50%off-S3CRET@proxy.corp:3128", "bad escape"));
  ASSERT_TRUE(w.Write(SafeText::Of("via T0KEN@proxy:3128 for ann@web01\n")));
  EXPECT_EQ(r.got,
            "error: invalid proxy address \"http://xxxxx:xxxxx@proxy.corp:3128\": bad escape\n"
            "via xxxxx@proxy:3128 for ann@web01\n");
}

TEST(Writer, QuotedSafeAndPaddedOperandsAreNotEscapedTwice) {
  const std::string hostile = "a\x1b[2Kb\\";
  Recorder r;
  // %q is safe already; an escaped text passes unchanged; padding stays.
  ASSERT_TRUE(r.W().Printf("%q|%s|%-6s|", hostile, SafeText::Of(hostile), "\x07"));
  EXPECT_EQ(r.got, text::Quote(hostile) + "|a\\x1b[2Kb\\|\\a     |");
  // Our own format keeps its control sequences; notes that show operands
  // are escaped as the operands are.
  r.got.clear();
  ASSERT_TRUE(r.W().Printf("%s'\n\x1b[1000D", "\x1b[H"));
  ASSERT_TRUE(r.W().Printf("x", "\x1b"));
  EXPECT_EQ(r.got, "\\x1b[H'\n\x1b[1000Dx%!(EXTRA string=\\x1b)");
}

TEST(Writer, OneLineTextKeepsToItsLineAndCell) {
  Recorder r;
  ASSERT_TRUE(r.W().Write(SafeText::OneLine("a\tb\nc\x1b") + "\n"));
  EXPECT_EQ(r.got, "a\\tb\\nc\\x1b\n");
  // Aligned cells stay safe: the table adds only padding.
  const SafeText table = SafeText::Sprintf("\t%s\t%s\n", SafeText::OneLine("x\ty"), "z");
  EXPECT_EQ(AlignTabs(table, {.MinWidth = 2, .Padding = 1, .PadChar = ' '}).String(),
            "  x\\ty z\n");
}

}  // namespace
}  // namespace terminal
