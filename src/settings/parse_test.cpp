#include "settings/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace settings {
namespace {

std::string ErrorOf(std::string_view text) {
  auto f = Parse(text);
  return f ? "" : f.error().Message();
}

TEST(ParseTest, SyntaxErrorsCarryTheirPlace) {
  struct Case {
    std::string text;
    std::string want;  // the message's start
  } cases[] = {
      {"section \"ssh\" {\n  a = \n}", "At 3:1: expected: a value got: \"}\""},
      {"a = \"open", "At 1:5: literal not terminated"},
      {"a = \"x\ny\"", "At 1:5: literal not terminated"},
      {"section \"ssh\" {\n  a = 1\n", "At 3:1: expected: IDENT | STRING | RBRACE got: EOF"},
      {"}", "At 1:1: expected: IDENT | STRING got: \"}\""},
      {"a = [1 2]", "At 1:8: expected: COMMA | RBRACK got: \"2\""},
      {"a = 1x", "At 1:5: invalid number literal"},
      {"a = 0x1g", "At 1:5: invalid number literal"},
      {"x = 1 /* open", "At 1:7: comment not terminated"},
      {"a = <<EOF\nbody\n", "At 1:5: heredoc not terminated"},
      {"a = \"\\q\"", "At 1:5: invalid escape sequence in string"},
      {"a = @", "At 1:5: illegal character '@'"},
      {"a b = 1", "At 1:5: nested object expected: LBRACE got: ASSIGN"},
      {"{\"a\": null}", "At 1:7: invalid JSON value \"null\""},
      {"{\"a\": 1,}", "At 1:9: expected: STRING got: \"}\""},
      {"  é = 1\nb = \"x\" ü", "At 2:10: expected: IDENT | STRING | ASSIGN | LBRACE got: EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.text).substr(0, c.want.size()), c.want) << c.text;
  }
}

TEST(ParseTest, KeyAssignedTwiceInOneBlockIsRefusedAsWritten) {
  EXPECT_EQ(ErrorOf("section \"ssh\" {\n  enable = true\n  enable = false\n}"),
            "The argument \"enable\" at 3:3 was already set. Each argument can only be defined "
            "once");
  EXPECT_EQ(ErrorOf("\"a\" = 1\n\"a\" = 2"),
            "The argument \"\\\"a\\\"\" at 2:1 was already set. Each argument can only be "
            "defined once");
  // A quoted and a bare spelling are different keys; blocks may repeat.
  EXPECT_EQ(ErrorOf("section \"ssh\" {\n  enable = true\n  \"enable\" = false\n}"), "");
  EXPECT_EQ(ErrorOf("section \"ssh\" { a = 1 }\nsection \"ssh\" { a = 2 }"), "");
  EXPECT_EQ(ErrorOf("{\"a\": 1, \"a\": 2}").substr(0, 17), "The argument \"\\\"a");
}

TEST(ParseTest, TokensKeepTextValueAndPlace) {
  auto f = Parse("# c\r\nsection ssh {\r\n  port_forward_method = \"net\\tcat\"\r\n}\r\n");
  ASSERT_TRUE(f) << f.error().Message();
  const ObjectItem& block = f->Root.Items.at(0);
  ASSERT_EQ(block.Keys.size(), 2u);
  EXPECT_EQ(block.Keys[1].Text, "ssh");
  const ObjectItem& item = std::get<ObjectType>(block.Val.V).List.Items.at(0);
  const Token& tok = std::get<LiteralType>(item.Val.V).Tok;
  EXPECT_EQ(tok.Kind, TokenKind::kString);
  EXPECT_EQ(tok.Text, "\"net\\tcat\"");
  EXPECT_EQ(tok.Value, "net\tcat");
  EXPECT_EQ(tok.Pos.Line, 3);
  EXPECT_EQ(tok.Pos.Column, 25);
  EXPECT_EQ(tok.Pos.Offset, 44);  // bytes of the text as given, CR included
  EXPECT_EQ(block.Above.at(0).List.at(0).Text, "# c");
}

TEST(ParseTest, HeredocBodies) {
  auto f = Parse("a = <<EOF\nline one\n  two\nEOF\nb = <<-END\n    x\n      y\n    END\n");
  ASSERT_TRUE(f) << f.error().Message();
  const auto& a = std::get<LiteralType>(f->Root.Items.at(0).Val.V).Tok;
  EXPECT_EQ(a.Kind, TokenKind::kHeredoc);
  EXPECT_EQ(a.Value, "line one\n  two\n");
  EXPECT_EQ(a.Text, "<<EOF\nline one\n  two\nEOF");
  EXPECT_EQ(a.EndLine, 4);
  const auto& b = std::get<LiteralType>(f->Root.Items.at(1).Val.V).Tok;
  EXPECT_EQ(b.Value, "x\n  y\n");
}

TEST(ParseTest, JSONFormObjectsOfObjectsBecomeBlocksWithQuotedKeys) {
  auto f = Parse("  {\"section\": {\"ssh\": {\"enable\": true, \"keys\": [\"a\"]}}, \"top\": 1}");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Root.Items.size(), 2u);
  const ObjectItem& block = f->Root.Items[0];
  ASSERT_EQ(block.Keys.size(), 2u);
  EXPECT_EQ(block.Keys[0].Text, "\"section\"");
  EXPECT_EQ(block.Keys[1].Value, "ssh");
  EXPECT_EQ(std::get<ObjectType>(block.Val.V).List.Items.size(), 2u);
  EXPECT_EQ(f->Root.Items[1].Keys[0].Value, "top");
  auto empty = Parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Root.Items.empty());
}

TEST(ParseTest, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = "a = " + std::string(1000, '[');
  EXPECT_NE(ErrorOf(deep).find("nesting deeper than 100"), std::string::npos);
  std::string json;
  for (int i = 0; i < 1000; ++i) json += "{\"a\":";
  EXPECT_NE(ErrorOf(json).find("nesting deeper than 100"), std::string::npos);
}

// Every truncation of a text using every construct either reads or fails
// cleanly, and what reads prints to a text that reads back the same.
TEST(ParseTest, EveryTruncationReadsOrFailsCleanly) {
  const std::string text =
      "# head\n\nroot = 1\nsection \"ssh\" { # brace\n  a = \"x${y} \\\"z\\\"\" // c\n"
      "  list = [\n    # lead\n    \"a\", /* mid */\n    <<EOF\nbody\nEOF\n    ,\n    {},\n  ]\n"
      "  f = -1.5e3\n}\nwhen \"x\" { n = [1, {b = true}] }\n/* tail */";
  ASSERT_TRUE(Parse(text)) << ErrorOf(text);
  for (size_t n = 0; n <= text.size(); ++n) {
    auto f = Parse(text.substr(0, n));
    if (!f) continue;
    const std::string printed = Print(*f);
    auto again = Parse(printed);
    ASSERT_TRUE(again) << "prefix " << n << ": " << again.error().Message() << "\n" << printed;
    EXPECT_EQ(Print(*again), printed) << "prefix " << n;
  }
}

}  // namespace
}  // namespace settings
