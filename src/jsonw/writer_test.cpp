#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "jsonw/jsonw.h"

namespace jsonw {
namespace {

// {"a":1,"b":[1,2,{}],"c":{},"d":[],"e":{"f":"x<"}}
void WriteSample(Writer& w) {
  w.BeginObject();
  w.Key("a").Int(1);
  w.Key("b").BeginArray().Int(1).Int(2).BeginObject().EndObject().EndArray();
  w.Key("c").BeginObject().EndObject();
  w.Key("d").BeginArray().EndArray();
  w.Key("e").BeginObject().Key("f").String("x<").EndObject();
  w.EndObject();
}

TEST(WriterTest, CompactOutputHasNoWhitespace) {
  Writer w;
  WriteSample(w);
  EXPECT_EQ(w.Finish().value(), R"({"a":1,"b":[1,2,{}],"c":{},"d":[],"e":{"f":"x\u003c"}})");
}

TEST(WriterTest, IndentedOutputMatchesGoMarshalIndentLayout) {
  Writer w(Indented(">", "\t"));
  WriteSample(w);
  EXPECT_EQ(w.Finish().value(),
            "{\n"
            ">\t\"a\": 1,\n"
            ">\t\"b\": [\n"
            ">\t\t1,\n"
            ">\t\t2,\n"
            ">\t\t{}\n"
            ">\t],\n"
            ">\t\"c\": {},\n"
            ">\t\"d\": [],\n"
            ">\t\"e\": {\n"
            ">\t\t\"f\": \"x\\u003c\"\n"
            ">\t}\n"
            ">}");

  Writer two(Indented("", "  "));
  two.BeginArray().BeginArray().Int(1).EndArray().EndArray();
  EXPECT_EQ(two.Finish().value(), "[\n  [\n    1\n  ]\n]");
}

TEST(WriterTest, IndentedLayoutWithEmptyIndentStillBreaksLines) {
  Writer w(Indented("", ""));
  w.BeginObject().Key("a").Int(1).EndObject();
  EXPECT_EQ(w.Finish().value(), "{\n\"a\": 1\n}");
}

TEST(WriterTest, ScalarsAtTheirLimitsAreExact) {
  Writer w;
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Double(0.1)
      .Double(1e21)
      .Bool(true)
      .Bool(false)
      .Null()
      .EndArray();
  EXPECT_EQ(w.Finish().value(),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0.1,1e+21,true,"
            "false,null]");
}

TEST(WriterTest, KeysAreEscapedAndHtmlEscapingFollowsOptions) {
  Options plain;
  plain.escape_html = false;
  Writer w(plain);
  w.BeginObject().Key("a<b\n").String("&").EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"a<b\n":"&"})");

  Writer safe;
  safe.BeginObject().Key("a<b").String("&").EndObject();
  EXPECT_EQ(safe.Finish().value(), R"({"a\u003cb":"\u0026"})");
}

TEST(WriterTest, NonFiniteDoubleIsAnErrorNotOutput) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginObject().Key("x").Double(v).Key("y").Int(1).EndObject();
    auto got = w.Finish();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedValue()));
  }
  Writer w;
  w.Double(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.Finish().error().Message(), "unsupported JSON value: -Inf");
}

TEST(WriterTest, RawIsCompactedEscapedAndIndentedWithTheDocument) {
  const std::string raw = "  {\"z\" : [1, 2.50, {}, [ ]], \"h\": \"<a\\\"&\\u003e\u2028\"}\n";
  Writer w;
  w.BeginObject().Key("r").Raw(raw).Key("n").Raw("7").EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"({"r":{"z":[1,2.50,{},[]],"h":"\u003ca\"\u0026\u003e\u2028"},"n":7})");

  Writer indented(Indented("", "  "));
  indented.BeginArray().Raw(raw).Raw(" 1 ").EndArray();
  EXPECT_EQ(indented.Finish().value(),
            "[\n"
            "  {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      {},\n"
            "      []\n"
            "    ],\n"
            "    \"h\": \"\\u003ca\\\"\\u0026\\u003e\\u2028\"\n"
            "  },\n"
            "  1\n"
            "]");

  Options plain;
  plain.escape_html = false;
  Writer unescaped(plain);
  unescaped.Raw(R"(["<&>"])");
  EXPECT_EQ(unescaped.Finish().value(), R"(["<&>"])");

  for (std::string_view bad : {"", "{", "1 2", "\"a", "nul", "[1,]"}) {
    Writer b;
    b.BeginArray().Raw(bad).EndArray();
    auto got = b.Finish();
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidRaw()));
  }
}

TEST(WriterTest, FloatsUseTheirOwnShortestForm) {
  Writer w;
  w.BeginArray().Float(0.1f).Double(0.1f).Float(1e21f).EndArray();
  EXPECT_EQ(w.Finish().value(), "[0.1,0.10000000149011612,1e+21]");
  Writer nan;
  nan.Float(std::numeric_limits<float>::infinity());
  EXPECT_EQ(nan.Finish().error().Message(), "unsupported JSON value: +Inf");
}

// Made while static objects are constructed, before main: the sentinel must
// already be whole then.
const errors::Result<std::string> kEncodedBeforeMain =
    Encode(Value(std::nan("")), KeyOrder::kSorted);

TEST(WriterTest, SentinelsAreWholeDuringStaticInitialisation) {
  ASSERT_FALSE(kEncodedBeforeMain.has_value());
  EXPECT_TRUE(errors::Is(kEncodedBeforeMain.error(), ErrUnsupportedValue()));
  EXPECT_EQ(kEncodedBeforeMain.error().Message(), "unsupported JSON value: NaN");
}

TEST(WriterTest, FinishLeavesWriterReadyForAnotherDocument) {
  Writer w;
  w.Double(std::nan(""));
  EXPECT_FALSE(w.Finish().has_value());
  EXPECT_FALSE(w.Complete());
  w.String("again");
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(w.Finish().value(), R"("again")");
}

using WriterDeathTest = ::testing::Test;

TEST_F(WriterDeathTest, MisnestedCallsAbortWithTheReason) {
  EXPECT_DEATH(Writer().BeginObject().Int(1), "without a Key");
  EXPECT_DEATH(Writer().BeginArray().Key("k"), "Key outside an object");
  EXPECT_DEATH(Writer().Key("k"), "Key outside an object");
  EXPECT_DEATH(Writer().BeginObject().Key("a").Key("b"), "Key after a Key");
  EXPECT_DEATH(Writer().BeginObject().Key("a").EndObject(), "after a Key without its value");
  EXPECT_DEATH(Writer().BeginObject().EndArray(), "EndArray without");
  EXPECT_DEATH(Writer().EndObject(), "EndObject without");
  EXPECT_DEATH(Writer().Int(1).Int(2), "second top-level value");
  EXPECT_DEATH((void)Writer().BeginArray().Finish(), "before the document is complete");
  EXPECT_DEATH((void)Writer().Finish(), "before the document is complete");
}

}  // namespace
}  // namespace jsonw
