#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "jsonw/jsonw.h"

namespace jsonw {
namespace {

// A record whose fields are declared out of byte order, with a nested one.
Value Record() {
  Value tags = Value::MakeArray();
  tags.Append("prod").Append("eu<1>");
  Value owner = Value::MakeObject();
  owner.Set("name", "Zoë").Set("id", uint64_t{18446744073709551615u});
  Value v = Value::MakeObject();
  v.Set("name", "web-1")
      .Set("Zone", nullptr)
      .Set("port", 22)
      .Set("tags", std::move(tags))
      .Set("owner", std::move(owner))
      .Set("_ratio", 0.25)
      .Set("empty", Value::MakeObject())
      .Set("ok", true);
  return v;
}

TEST(EncodeTest, KeysInDeclarationOrder) {
  EXPECT_EQ(Encode(Record(), KeyOrder::kDeclared).value(),
            R"({"name":"web-1","Zone":null,"port":22,"tags":["prod","eu\u003c1\u003e"],)"
            R"("owner":{"name":"Zoë","id":18446744073709551615},"_ratio":0.25,"empty":{},)"
            R"("ok":true})");
}

TEST(EncodeTest, KeysSortedByBytesAtEveryLevel) {
  // Upper case sorts before '_', which sorts before lower case.
  EXPECT_EQ(Encode(Record(), KeyOrder::kSorted, Indented("", "  ")).value(),
            R"({
  "Zone": null,
  "_ratio": 0.25,
  "empty": {},
  "name": "web-1",
  "ok": true,
  "owner": {
    "id": 18446744073709551615,
    "name": "Zoë"
  },
  "port": 22,
  "tags": [
    "prod",
    "eu\u003c1\u003e"
  ]
})");
  // Bytes, not code points or locale: "é" (0xC3 0xA9) sorts after "z".
  Value v = Value::MakeObject();
  v.Set("\u00e9", 1).Set("z", 2).Set("a", 3);
  EXPECT_EQ(Encode(v, KeyOrder::kSorted).value(), "{\"a\":3,\"z\":2,\"\u00e9\":1}");
}

TEST(EncodeTest, SetReplacesInPlace) {
  Value v = Value::MakeObject();
  v.Set("a", 1).Set("b", 2).Set("a", "one");
  EXPECT_EQ(Encode(v, KeyOrder::kDeclared).value(), R"({"a":"one","b":2})");
}

TEST(EncodeTest, IntegersKeepTheirSignedness) {
  Value v = Value::MakeArray();
  v.Append(std::numeric_limits<int64_t>::min())
      .Append(std::numeric_limits<int64_t>::max())
      .Append(std::numeric_limits<uint64_t>::max())
      .Append(-1)
      .Append(uint8_t{255});
  EXPECT_EQ(Encode(v, KeyOrder::kSorted).value(),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,-1,255]");
}

TEST(EncodeTest, FloatsKeepTheirShortestForm) {
  Value v = Value::MakeArray();
  v.Append(0.1f).Append(1.0f / 3).Append(0.1);
  EXPECT_EQ(Encode(v, KeyOrder::kSorted).value(), "[0.1,0.33333334,0.1]");
}

TEST(EncodeTest, NanAnywhereFailsTheWholeDocument) {
  Value v = Value::MakeObject();
  v.Set("a", Value(Value::Array{1, std::nan("")}));
  auto got = Encode(v, KeyOrder::kSorted);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedValue()));
  EXPECT_EQ(got.error().Message(), "unsupported JSON value: NaN");
}

TEST(EncodeTest, WriteEmbedsAValueInAStream) {
  Writer w;
  w.BeginObject().Key("items").BeginArray();
  Write(w, Record(), KeyOrder::kSorted);
  Write(w, Value(), KeyOrder::kSorted);
  w.EndArray().EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"({"items":[)" + Encode(Record(), KeyOrder::kSorted).value() + ",null]}");
}

TEST(EncodeTest, DeepNestingDoesNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  std::string text(kDepth, '[');
  text.append(kDepth, ']');
  auto j = nlohmann::json::parse(text);
  auto got = EncodeJson(j);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, text);
}

TEST(EncodeJsonTest, WritesNlohmannDocumentsWithGoEscaping) {
  auto j = nlohmann::json::parse(R"({"b":[1,-2,3.5,1e-7,18446744073709551615],"a":"<x>"})");
  EXPECT_EQ(EncodeJson(j).value(),
            R"({"a":"\u003cx\u003e","b":[1,-2,3.5,1e-7,18446744073709551615]})");
  EXPECT_EQ(EncodeJson(nlohmann::json::object(), Indented("", "  ")).value(), "{}");
}

TEST(EncodeJsonTest, OrderedJsonHonoursKeyOrder) {
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = {{"y", true}, {"b", nullptr}};
  EXPECT_EQ(EncodeJson(j, KeyOrder::kDeclared).value(), R"({"z":1,"a":{"y":true,"b":null}})");
  EXPECT_EQ(EncodeJson(j, KeyOrder::kSorted).value(), R"({"a":{"b":null,"y":true},"z":1})");
}

TEST(EncodeJsonTest, NonFiniteAndBinaryValuesAreErrors) {
  nlohmann::json nan = std::nan("");
  nlohmann::json bin = nlohmann::json::binary({1, 2});
  for (const auto& j : {nan, bin}) {
    auto got = EncodeJson(nlohmann::json::array({1, j}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedValue()));
  }
}

}  // namespace
}  // namespace jsonw
