/*
 * Holds Reader to two references: nlohmann::json for which texts are accepted and what values they
 * give, and fixed strings for the failure messages. ToTree turns the pull calls into a tree by
 * recursion, so that whole documents can be compared; the later tests drive the calls by hand.
 * Either way a container is begun, its next item asked for and that item's value read or skipped
 * before the next. Finish comes last, because data after the value shows up nowhere else.
 */
#include "jsonw/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jsonw {
namespace {

// Reads one value through the reader into a tree, to hold it to the parser
// the rest of the program uses.
bool ToTree(Reader& r, nlohmann::json& out) {
  // Peek judges by the first byte alone, so the read in a branch can still fail: "tru" peeks as
  // kBool and is refused in Bool.
  switch (r.Peek()) {
    case Reader::Kind::kNull:
      out = nullptr;
      return r.Null();
    case Reader::Kind::kBool: {
      bool b = false;
      if (!r.Bool(b)) return false;
      out = b;
      return true;
    }
    case Reader::Kind::kNumber: {
      Reader::Number n;
      if (!r.Num(n)) return false;
      if (n.kind == Reader::Number::Kind::kUint) {
        out = n.u;
      } else if (n.kind == Reader::Number::Kind::kInt) {
        out = n.i;
      } else {
        out = n.d;
      }
      return true;
    }
    case Reader::Kind::kString: {
      std::string_view s;
      if (!r.String(s)) return false;
      // Copied at once: s may point into the reader's scratch buffer, which a later string or key
      // overwrites.
      out = std::string(s);
      return true;
    }
    case Reader::Kind::kArray: {
      out = nlohmann::json::array();
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!ToTree(r, out.emplace_back())) return false;
      }
      // NextElement answers false both at the closing bracket and on failure; ok() tells the two
      // apart.
      return r.ok();
    }
    case Reader::Kind::kObject: {
      out = nlohmann::json::object();
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(key)) {
        // The key is copied before the recursion, since reading the value may invalidate the view.
        // A repeated key finds the same slot again, and the later value replaces the earlier one.
        if (!ToTree(r, out[std::string(key)])) return false;
      }
      return r.ok();
    }
    default:
      return r.Skip();  // fails, naming what is there
  }
}

// The reader takes what nlohmann takes and reads the same values from it,
// with the same kind of number; it refuses what nlohmann refuses.
TEST(ReaderTest, AgreesWithTheTreeParser) {
  // The expected outcome comes from nlohmann::json::accept, not from a text's place in this list.
  // Texts holding a NUL byte give their length, because a view made from a bare literal would end
  // at the NUL.
  const std::string_view cases[] = {
      // accepted
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [ 1 , 2 ] }\n",
      R"({"n":[0,-0,1,-1,3.5e2,1E-2,0.5,-0.0,123e-5,2e+3]})",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([1e-400,-1e-400,4.9e-324,1.7976931348623157e308,12345678901234567890123])",
      R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r\u0000\u001F")",
      "\"Zo\xc3\xab \xf0\x9f\x98\x80 \xef\xbf\xbd\"",
      "true",
      "false",
      "null",
      "-12",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"({"a":{"b":{"c":[[[{}]]]}},"":"empty key","\u0061":"escaped key"})",
      // refused
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "[,1]",
      R"({"a":1,})",
      R"({,"a":1})",
      R"({"a"})",
      R"({"a":})",
      R"({"a" 1})",
      R"({1:2})",
      "01",
      "-01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "1.e5",
      "0x10",
      "1e400",
      "-1e400",
      "123456789e999999999999",
      "tru",
      "nul",
      "True",
      "NaN",
      "[1 2]",
      R"({"a":1 "b":2})",
      "1 2",
      R"({"a":1}})",
      "[1]x",
      R"("abc)",
      "\"a\x01\"",
      "\"a\tb\"",
      R"("\x")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800\ud800")",
      R"("\ud800x")",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "  \xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      std::string_view("{\"a\":1}\0", 8),
      std::string_view("{} \0junk\xff", 9),
      std::string_view("{\"a\":\0}", 7),
      std::string_view("\0", 1),
      "[\"a\"]\xc3\xa9",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << text);
    const bool accepted = nlohmann::json::accept(text);
    Reader r(text);
    nlohmann::json got;
    const bool read = ToTree(r, got) && r.Finish();
    EXPECT_EQ(read, accepted) << r.Err().Message();
    // A refusal must also leave a reason behind: a false return with ok() still true would look
    // like the normal end of a container.
    EXPECT_EQ(r.ok(), read);
    if (read && accepted) {
      const nlohmann::json want = nlohmann::json::parse(text);
      EXPECT_EQ(got.dump(), want.dump());
      // The same kinds of number, not only the same digits.
      EXPECT_EQ(got.flatten().dump(), want.flatten().dump());
      // dump() hides the number type: "-0" is a signed integer and "0" an unsigned one, yet both
      // print as 0. So the two trees are walked in step and their types compared.
      std::function<void(const nlohmann::json&, const nlohmann::json&)> same_types =
          [&](const nlohmann::json& a, const nlohmann::json& b) {
            ASSERT_EQ(a.type(), b.type()) << a.dump() << " " << b.dump();
            if (a.is_structured()) {
              // Dereferencing an object's iterator gives the member's value, so one loop serves
              // arrays and objects.
              auto ib = b.begin();
              for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) same_types(*ia, *ib);
            }
          };
      same_types(got, want);
    }
  }
}

// What each malformed text fails with, and where: read value by value and
// skipped whole alike. Strings long enough to be scanned in blocks put the
// fault past the first block, at either side of a block's edge.
TEST(ReaderTest, FailuresNameTheirReasonAndByte) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Offsets count from 0 and tell where the reader stood when it gave up, which may be past the
  // faulty byte: in "ab\x" the x is byte 4, but it has been consumed, so the failure is at 5. A
  // bad literal is reported at its first byte instead. In the case with 0 to f and a newline,
  // scanning starts at byte 1, a 16-byte block covers 1 to 16, and the fault at 17 is the first
  // byte after it.
  const Case cases[] = {
      {R"("abc)", "byte 4: unterminated string"},
      {R"(["0123456789abcdefghij)", "byte 22: unterminated string"},
      {R"({"key":"0123456789abcdefghijklmnopqrstuv)", "byte 40: unterminated string"},
      {R"("ab\x")", "byte 5: invalid escape"},
      {R"(["0123456789abcdefghijkl\q"])", "byte 26: invalid escape"},
      {R"("ab\u12G4")", "byte 5: invalid \\u escape"},
      {R"("0123456789abcdefghijkl\u12")", "byte 25: invalid \\u escape"},
      {R"("\ud800x")", "byte 7: unpaired surrogate"},
      {"\"a\x01"
       "b\"",
       "byte 2: control character in string"},
      {"\"0123456789abcdef\n\"", "byte 17: control character in string"},
      {"[\"0123456789abcdefghijklmnop\x1fq\"]", "byte 28: control character in string"},
      {"\"\xff"
       "abc\"",
       "byte 1: invalid UTF-8"},
      {"\"0123456789abcdefghijklm\xc3\"", "byte 24: invalid UTF-8"},
      {R"({"a" 1})", "byte 5: expected ':'"},
      {R"({"a"})", "byte 4: expected ':'"},
      {R"({"0123456789abcdefghijklmnop" 1})", "byte 30: expected ':'"},
      {R"({"a":1,})", "byte 7: expected a key"},
      {R"({,"a":1})", "byte 1: expected a key"},
      {R"({1:2})", "byte 1: expected a key"},
      {R"([1,2,])", "byte 5: expected a value"},
      {R"({"a":1 "b":2})", "byte 7: expected ',' or '}'"},
      {R"([1 2])", "byte 3: expected ',' or ']'"},
      {"[", "byte 1: unterminated array"},
      {R"({"a":1)", "byte 6: unterminated object"},
      {"-01", "byte 2: data after the value"},
      {"[1]x", "byte 3: data after the value"},
      {"1.", "byte 2: invalid number"},
      {"1e+", "byte 3: invalid number"},
      {"-", "byte 1: invalid number"},
      {"1e400", "byte 5: number out of range"},
      {"tru", "byte 0: invalid literal"},
      {"[[[[[1]]]]]", "byte 4: nested too deeply"},
      {R"({"a":{"b":{"c":{"d":{}}}}})", "byte 20: nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    const std::string want = "jsonw: invalid JSON at " + std::string(c.want);
    // With a limit of 4 the fifth opening bracket is the one refused, at byte 4 of "[[[[[1]]]]]".
    // The other cases stay within the limit.
    Reader by_value(c.text, 4);
    nlohmann::json got;
    EXPECT_FALSE(ToTree(by_value, got) && by_value.Finish());
    EXPECT_EQ(by_value.Err().Message(), want);
    Reader skipped(c.text, 4);
    // Skip checks string values with ScanString and no output, while String goes through ScanText;
    // both paths have to stop at the same byte with the same reason.
    EXPECT_FALSE(skipped.Skip() && skipped.Finish());
    EXPECT_EQ(skipped.Err().Message(), want);
  }
}

TEST(ReaderTest, NumbersKeepTheirText) {
  Reader r(R"([-0, 2.50, 1e-400, -1e-400])");
  ASSERT_TRUE(r.BeginArray());
  Reader::Number n;
  ASSERT_TRUE(r.NextElement() && r.Num(n));
  // The minus sign makes this kInt even at zero. An int64_t has no negative zero, so the sign
  // survives only in text.
  EXPECT_EQ(n.kind, Reader::Number::Kind::kInt);
  EXPECT_EQ(n.i, 0);
  EXPECT_EQ(n.text, "-0");
  ASSERT_TRUE(r.NextElement() && r.Num(n));
  EXPECT_EQ(n.kind, Reader::Number::Kind::kFloat);
  EXPECT_EQ(n.d, 2.5);
  EXPECT_EQ(n.text, "2.50");
  ASSERT_TRUE(r.NextElement() && r.Num(n));
  EXPECT_EQ(n.d, 0.0);
  // 0.0 and -0.0 compare equal, so the sign bit is tested. 1e-400 is too small for a double and
  // becomes zero with the sign it was written with.
  EXPECT_FALSE(std::signbit(n.d));
  ASSERT_TRUE(r.NextElement() && r.Num(n));
  EXPECT_TRUE(std::signbit(n.d));
  EXPECT_FALSE(r.NextElement());
  EXPECT_TRUE(r.Finish());
}

TEST(ReaderTest, StringsPointIntoTheTextUnlessEscaped) {
  const std::string text = R"(["plain", "esc\naped"])";
  Reader r(text);
  ASSERT_TRUE(r.BeginArray());
  std::string_view s;
  ASSERT_TRUE(r.NextElement() && r.String(s));
  EXPECT_EQ(s, "plain");
  // An address inside text shows that the view was handed out without a copy. It also means text
  // has to outlive both r and s.
  EXPECT_TRUE(s.data() >= text.data() && s.data() < text.data() + text.size());
  ASSERT_TRUE(r.NextElement() && r.String(s));
  EXPECT_EQ(s, "esc\naped");
  // ScanText stops at the backslash, moves "esc" to the scratch buffer and has the rest decoded
  // there, so the view lies outside text.
  EXPECT_FALSE(s.data() >= text.data() && s.data() < text.data() + text.size());
}

TEST(ReaderTest, SkipGivesTheValueTextAndRewindReadsItAgain) {
  Reader r(R"({"skip": {"x": [1, "]}", {"y": null}]}, "kind": "b"})");
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "skip");
  // Taken after the colon and before the value, at depth 1. Skip returns to the depth it started
  // from, so the reader is at depth 1 again when Rewind is called.
  const Reader::Mark mark = r.Save();
  std::string_view raw;
  ASSERT_TRUE(r.Skip(&raw));
  // The raw text starts after the space that follows the colon, and the brackets inside the string
  // do not end the value.
  EXPECT_EQ(raw, R"({"x": [1, "]}", {"y": null}]})");
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "kind");
  r.Rewind(mark);
  ASSERT_TRUE(r.BeginObject());
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "x");
  ASSERT_TRUE(r.Skip());
  // This call reads the inner closing brace and leaves that object. Without it the reader would
  // still be inside, and the next call could not reach "kind".
  EXPECT_FALSE(r.NextMember(key));
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "kind");
  ASSERT_TRUE(r.Skip());
  EXPECT_FALSE(r.NextMember(key));
  EXPECT_TRUE(r.Finish());
}

TEST(ReaderTest, LookAheadCountsTheElements) {
  const std::string_view text = R"([ {"a":[1,2]}, "x,]\"]", 3 ] , 9)";
  Reader r(text);
  ASSERT_TRUE(r.BeginArray());
  const Reader::Extent e = r.LookAhead();
  // Two commas lie directly in the array, which makes three elements. Those in [1,2], in the
  // string and after the closing bracket do not count.
  EXPECT_EQ(e.elements, 3u);
  // The space's index plus 1 is the closing bracket; the 1 taken off is the opening bracket, as
  // bytes are counted from just after it.
  EXPECT_EQ(e.bytes, text.find(" ] ,") + 1 - 1);
  Reader empty("[ \n]");
  ASSERT_TRUE(empty.BeginArray());
  EXPECT_EQ(empty.LookAhead().elements, 0u);
  Reader cut("[1,2");
  ASSERT_TRUE(cut.BeginArray());
  // With no closing bracket the look runs to the end of the text: one comma, two elements.
  EXPECT_EQ(cut.LookAhead().elements, 2u);
}

// Long text is looked at in blocks: strings that hold brackets and commas,
// span a block's edge or have escapes in them, at every offset from it.
TEST(ReaderTest, LookAheadCountsLongLists) {
  // The string is longer than 64 bytes, so at some offsets a whole block lies inside it without a
  // quote, and only the state carried from the block before tells that its brackets are text.
  const std::string plain =
      R"({"k":"a,]}[{ a string longer than one block of the look, with ]]] and ,,, in it",)"
      R"("n":[1,{"x":[]}]})";
  const std::string escaped = R"({"e":"\"],\\","f":"\\\"}"})";
  // 70 paddings move the text through all 64 positions relative to a block's edge.
  for (size_t pad = 0; pad < 70; ++pad) {
    SCOPED_TRACE(testing::Message() << "pad: " << pad);
    std::string text = "[" + std::string(pad, ' ');
    // Items 3 and 7 have backslashes, which send their blocks to the byte-by-byte path; depth and
    // string state must carry over between the two paths.
    for (int i = 0; i < 9; ++i) text += (i ? ",\n" : "") + (i % 4 == 3 ? escaped : plain);
    text += "] ,[9]";
    Reader r(text);
    ASSERT_TRUE(r.BeginArray());
    const Reader::Extent e = r.LookAhead();
    EXPECT_EQ(e.elements, 9u);
    EXPECT_EQ(e.bytes, text.find("] ,") - 1);
  }
  const std::string cut = "[1, \"" + std::string(100, 'x');
  Reader r(cut);
  ASSERT_TRUE(r.BeginArray());
  EXPECT_EQ(r.LookAhead().elements, 2u);
  EXPECT_EQ(r.LookAhead().bytes, cut.size() - 1);
}

TEST(ReaderTest, DepthIsBounded) {
  const std::string deep = std::string(3, '[') + std::string(3, ']');
  Reader ok_reader(deep, 3);
  EXPECT_TRUE(ok_reader.Skip() && ok_reader.Finish());
  Reader too_deep(deep, 2);
  EXPECT_FALSE(too_deep.Skip());
  EXPECT_EQ(too_deep.Err().Message(), "jsonw: invalid JSON at byte 2: nested too deeply");
  // Unbounded by default, and without recursion.
  const std::string very_deep = std::string(200000, '[') + std::string(200000, ']');
  // Skip keeps one byte per open container in stack_. ToTree would not do here, as it calls itself
  // once per level.
  Reader unbounded(very_deep);
  EXPECT_TRUE(unbounded.Skip() && unbounded.Finish());
}

TEST(ReaderTest, FirstFailureSticks) {
  Reader r(R"([1, x, 3])");
  ASSERT_TRUE(r.BeginArray());
  ASSERT_TRUE(r.NextElement() && r.Skip());
  // Succeeds because NextElement reads past the comma without looking at the value; the x is
  // refused by Skip.
  ASSERT_TRUE(r.NextElement());
  EXPECT_FALSE(r.Skip());
  EXPECT_FALSE(r.NextElement());
  EXPECT_EQ(r.Peek(), Reader::Kind::kNone);
  // Err reports the current position, so calls made after a failure must not move it: it is still
  // 4, the byte of the x.
  EXPECT_EQ(r.Err().Message(), "jsonw: invalid JSON at byte 4: expected a value");
}

}  // namespace
}  // namespace jsonw
