#include "jsonw/indent.h"

#include <gtest/gtest.h>

namespace jsonw {
namespace {

TEST(Indent, KeepsTokensAndLaysOutLikeTheIndentedWriter) {
  const std::string src =
      R"( {"a":1.50e3,"s":"x\"y, {z}","e":{},"l":[],"n":[null,true,{"k":-0}]} )";
  auto got = Indent(src, "", "  ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            "{\n  \"a\": 1.50e3,\n  \"s\": \"x\\\"y, {z}\",\n  \"e\": {},\n  \"l\": [],\n"
            "  \"n\": [\n    null,\n    true,\n    {\n      \"k\": -0\n    }\n  ]\n}");
}

TEST(Indent, RefusesWhatIsNotOneJSONDocument) {
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "1 2", "\"open"}) {
    EXPECT_FALSE(Indent(bad, "", "  ")) << bad;
    EXPECT_FALSE(Compact(bad)) << bad;
  }
}

TEST(Compact, DropsOnlyTheBlanksBetweenTokens) {
  struct Case {
    std::string_view src, want;
  } cases[] = {
      // Members in their order, numbers with their digits, however large.
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {" [ 123456789012345678901234 , 1.50e3, -0 ]\n", "[123456789012345678901234,1.50e3,-0]"},
      // Blanks, escapes and HTML characters inside strings stay as written.
      {"{ \"k y\" :\t\"a \\\" <b>&\\u00e9 \\\\\" }", R"({"k y":"a \" <b>&\u00e9 \\"})"},
      {"{\r\n \"e\": { }, \"l\": [ ] }", R"({"e":{},"l":[]})"},
      {" null ", "null"},
      {R"("é")", R"("é")"},
  };
  for (const auto& c : cases) {
    auto got = Compact(c.src);
    ASSERT_TRUE(got) << c.src << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.src;
  }
}

// A byte-order mark is no part of JSON: one that leads is dropped, as a
// reader may ignore it; one anywhere else is refused.
TEST(Compact, DropsALeadingByteOrderMarkAndRefusesOneElsewhere) {
  const std::string bom = "\xEF\xBB\xBF";
  auto compact = Compact(bom + " {\"a\": [1, 2]}\n");
  ASSERT_TRUE(compact) << compact.error().Message();
  EXPECT_EQ(*compact, R"({"a":[1,2]})");
  auto indented = Indent(bom + "[1]", "", "  ");
  ASSERT_TRUE(indented) << indented.error().Message();
  EXPECT_EQ(*indented, "[\n  1\n]");
  for (const std::string& bad :
       {" " + bom + "{}", "[" + bom + "1]", bom + bom + "{}", std::string("\xEF\xBB{}"), bom}) {
    EXPECT_FALSE(Compact(bad)) << bad;
    EXPECT_FALSE(Indent(bad, "", "  ")) << bad;
  }
}

}  // namespace
}  // namespace jsonw
