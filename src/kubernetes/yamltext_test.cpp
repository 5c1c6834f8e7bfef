#include "kubernetes/yamltext.h"

#include <gtest/gtest.h>

namespace kubernetes::yamltext {
namespace {

TEST(YamlText, PositionsAreBytesEvenAfterMultiByteText) {
  const std::string text =
      "# caf\xC3\xA9 \xE2\x82\xAC\nkey: \"\xC3\xA9t\xC3\xA9\"\nlist:\n- a\n- b\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  ASSERT_TRUE(doc->root);
  const Node* list = doc->root->Get("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(text.substr(list->items[1].start, list->items[1].end - list->items[1].start), "b");
  const Node* key = doc->root->Get("key");
  EXPECT_EQ(text.substr(key->start, key->end - key->start), "\"\xC3\xA9t\xC3\xA9\"");
}

TEST(YamlText, EmptyAndNullDocumentsHaveNoRoot) {
  for (const char* text : {"", "# only a comment\n", "---\n", "null\n", "~"}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_FALSE(doc->root) << text;
  }
  EXPECT_FALSE(Parse("a: [b\n").has_value());
  EXPECT_FALSE(Parse("a: b\n c: d: e\n").has_value());
}

TEST(YamlText, ScalarsReadBackAsTheSameText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-name_1.x", "plain-name_1.x"},
      {"true", "\"true\""},
      {"123", "\"123\""},
      {"--team", "\"--team\""},
      {"a: b", "\"a: b\""},
      {"line\nbreak \"q\" \\", "\"line\\nbreak \\\"q\\\" \\\\\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scalar(c.in), c.out);
    auto doc = Parse("k: " + Scalar(c.in) + "\n");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->root->Get("k")->value, c.in);
  }
}

TEST(YamlText, BlockItemLayout) {
  Value v = Value::Map(
      {{"cluster", Value::Map({{"server", Value::Text("https://h")},
                               {"list", Value::Seq({Value::Map({{"a", Value::Bool(true)}})})}})},
       {"name", Value::Text("c")}});
  EXPECT_EQ(WriteSequenceItem(v, 4),
            "    - cluster:\n"
            "          server: \"https://h\"\n"
            "          list:\n"
            "              - a: true\n"
            "      name: c\n");
}

}  // namespace
}  // namespace kubernetes::yamltext
