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
  }
}

}  // namespace
}  // namespace jsonw
