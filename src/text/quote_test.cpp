#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "text/shell.h"
#include "text/text.h"
#include "text/utf8.h"

namespace text {
namespace {

struct QuoteCase {
  std::string in, quoted, ascii;
};

TEST(QuoteTest, EscapesAsGoStrconvDoes) {
  const QuoteCase cases[] = {
      {"", R"("")", R"("")"},
      {"hello, world", R"("hello, world")", R"("hello, world")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")", R"("\a\b\f\r\n\t\v")"},
      {"\\ \" '", R"("\\ \" '")", R"("\\ \" '")"},
      {std::string("\x00\x04\x1f\x7f", 4), R"("\x00\x04\x1f\x7f")", R"("\x00\x04\x1f\x7f")"},
      {"caf\u00e9 \u263a", "\"caf\u00e9 \u263a\"", R"("caf\u00e9 \u263a")"},
      {"\U0001f600", "\"\U0001f600\"", R"("\U0001f600")"},
      // Combining mark alone (Mn) and an encoded U+FFFD (So) are printable.
      {"\u0301\ufffd", "\"\u0301\ufffd\"", R"("\u0301\ufffd")"},
      // Spaces other than U+0020, separators, format and private-use
      // characters are not: they would hide in the quoted text.
      {"\u00a0\u2028\u00ad\ue000", R"("\u00a0\u2028\u00ad\ue000")",
       R"("\u00a0\u2028\u00ad\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(QuoteASCII(c.in), c.ascii) << c.in;
  }
}

TEST(QuoteTest, WritesEachByteOfInvalidUtf8AsHex) {
  const QuoteCase cases[] = {
      {"abc\xff"
       "def",
       R"("abc\xffdef")", R"("abc\xffdef")"},
      {"\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},  // truncated
      {"\xe2\x82"
       "A",
       R"("\xe2\x82A")", R"("\xe2\x82A")"},                                    // cut short by ASCII
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},                          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},              // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},  // > U+10FFFF
      {"\x80\xe2\x82\xac", "\"\\x80\u20ac\"", R"("\x80\u20ac")"},              // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted);
    EXPECT_EQ(QuoteASCII(c.in), c.ascii);
  }
}

TEST(QuoteTest, QuoteRuneUsesSingleQuotesAndReplacesInvalidRunes) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "'a'"},        {U'\'', R"('\'')"},        {U'"', R"('"')"},
      {U'\\', R"('\\')"},   {U'\n', R"('\n')"},        {0x7F, R"('\x7f')"},
      {0x263A, "'\u263a'"}, {0x1F600, "'\U0001f600'"}, {0xE000, R"('\ue000')"},
      {0xD800, "'\ufffd'"}, {0x110000, "'\ufffd'"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(QuoteRune(r), want) << static_cast<uint32_t>(r);
}

TEST(Utf8Test, DecodeRuneAcceptsOnlyShortestScalarForms) {
  EXPECT_EQ(DecodeRune("").width, 0u);
  auto ok = DecodeRune("\xf0\x9f\x98\x80z");
  EXPECT_TRUE(ok.valid);
  EXPECT_EQ(ok.rune, 0x1F600u);
  EXPECT_EQ(ok.width, 4u);
  for (std::string bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "\xf0\x9f\x98"}) {
    auto d = DecodeRune(bad);
    EXPECT_FALSE(d.valid) << Quote(bad);
    EXPECT_EQ(d.width, 1u);
    EXPECT_EQ(d.rune, kRuneError);
  }
}

}  // namespace
}  // namespace text

namespace {

TEST(QuoteTest, EscapeNonGraphicKeepsTabsLineFeedsAndSpacesAndEscapesTheRest) {
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"plain \"text\" \\ ok\n\tend", "plain \"text\" \\ ok\n\tend"},
           {"a\x1b[31mred\r", "a\\x1b[31mred\\r"},
           {"\a\b\f\v\x7f", "\\a\\b\\f\\v\\x7f"},
           {"caf\u00e9\u00a0\u3000", "caf\u00e9\u00a0\u3000"},
           {"\u0085\u200b\u2028\U000e0001", "\\u0085\\u200b\\u2028\\U000e0001"},
           {"bad\xff\xc3", "bad\\xff\\xc3"},
           // Bidirectional overrides are format characters; an encoded
           // U+FFFD is a symbol and shows as itself.
           {"\u202e\ufffd", "\\u202e\ufffd"},
       }) {
    EXPECT_EQ(text::EscapeNonGraphic(tc.in), tc.want);
  }
}

TEST(ShellQuoteTest, PlainWordsStayBareOthersBecomeOneWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"web01", "web01"},
      {"alice@10.0.0.1:22", "alice@10.0.0.1:22"},
      {"%h:%p", "%h:%p"},
      {"-W", "-W"},
      {"a+b=c,d./e_f-g", "a+b=c,d./e_f-g"},
      {"nc -w 90 %h %p", "'nc -w 90 %h %p'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(id)", "'$(id)'"},
      {"a\nb", "'a\nb'"},
      {"caf\u00e9", "'caf\u00e9'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::ShellQuote(in), want) << in;
}

TEST(ShellJoinTest, QuotesTheCommandAndEveryArgument) {
  EXPECT_EQ(text::ShellJoin("/usr/bin/vdk", {}), "/usr/bin/vdk");
  EXPECT_EQ(text::ShellJoin("/tmp/a b/vdk", {"ssh", "", "it's"}),
            "'/tmp/a b/vdk' ssh '' 'it'\"'\"'s'");
}

TEST(ShellQuoteTest, TheShellHandsBackExactlyTheText) {
  // What matters is what a real shell makes of the quoted word.
  const std::string texts[] = {
      "", "two words", "it's", "'", "''\"", "$HOME `id` \\ *", "line\nbreak", "%h %p", "-x"};
  for (const auto& t : texts) {
    std::string cmd = "printf '%s' " + text::ShellQuote(t);
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    ASSERT_EQ(::pclose(f), 0) << cmd;
    EXPECT_EQ(got, t) << cmd;
  }
}

}  // namespace
