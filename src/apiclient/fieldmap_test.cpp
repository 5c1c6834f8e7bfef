#include "apiclient/fieldmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/gen/fixture.h"

namespace apiclient {
namespace {

using ::testing::ElementsAre;
using K = FieldValue::Kind;

TEST(FieldMapperTest, NamesTopLevelFieldsBaseFieldsAndFieldsOfNestedRecords) {
  const FieldTable& t = Mapper().Fields(apigen_fixture::ServerPrivilege::Descriptor());
  EXPECT_THAT(t.TopLevel(), ElementsAre("at", "account", "kind", "granted"));

  const FieldTable& k = Mapper().Fields(apigen_fixture::Kinds::Descriptor());
  for (std::string_view name : {"inner", "inner.n", "inner.s", "opt_inner.n", "shape", "any"}) {
    EXPECT_TRUE(k.Has(name)) << name;
  }
  EXPECT_FALSE(k.Has("inner.x"));
  EXPECT_FALSE(k.Has("list.0"));
  EXPECT_EQ(&k, &Mapper().Fields(apigen_fixture::Kinds::Descriptor()));
}

TEST(FieldMapperTest, ViewsValuesByKindAndAbsentRecordsOnTheWay) {
  apigen_fixture::Kinds r;
  ASSERT_TRUE(Unmarshal(R"({"text":"t","i32":-3,"flag":true,"at":"2024-03-05T14:07:09.5Z",
      "inner":{"n":7},"shape":{"_type":"circle","radius":2},"list":["a","b"],
      "map":{"k":"v"},"any":{"x":1.5},"null_time":"2024-03-05T14:07:09Z"})",
                        r));
  const FieldTable& t = Mapper().Fields(apigen_fixture::Kinds::Descriptor());
  auto get = [&](std::string_view name) { return *t.Get(&r, name); };

  EXPECT_EQ(get("text").Text, "t");
  EXPECT_EQ(get("i32").Int, -3);
  EXPECT_EQ(DefaultText(get("flag")), "true");
  EXPECT_EQ(get("inner.n").Int, 7);
  EXPECT_EQ(DefaultText(get("inner")), "{7 <nil>}");
  EXPECT_EQ(DefaultText(get("list")), "[a b]");
  EXPECT_EQ(DefaultText(get("map")), "map[k:v]");
  EXPECT_EQ(DefaultText(get("any")), "map[x:1.5]");
  EXPECT_EQ(*CompactJSON(get("any")), R"({"x":1.5})");
  EXPECT_EQ(DefaultText(get("at")), "2024-03-05 14:07:09.5 +0000 UTC");
  EXPECT_FALSE(get("at").Ref);
  EXPECT_TRUE(get("null_time").Ref);
  EXPECT_EQ(get("shape").kind, K::kOneOf);
  EXPECT_THAT(get("shape").Text, ::testing::HasSubstr(R"("_type":"circle")"));

  // Absent optional values: lists and maps read as empty, objects as null,
  // and everything below an absent record is absent.
  EXPECT_EQ(get("opt_text").kind, K::kAbsent);
  EXPECT_EQ(get("opt_inner.n").kind, K::kAbsent);
  EXPECT_EQ(get("opt_list").kind, K::kList);
  EXPECT_TRUE(get("opt_list").Elems.empty());
  EXPECT_EQ(get("opt_map").kind, K::kMap);
  EXPECT_EQ(*CompactJSON(get("opt_any")), "null");
  EXPECT_FALSE(t.Get(&r, "nope"));
}

// A record that refers to its own type: the mapper names the reference but
// does not enter it again.
struct Node {
  std::string Name;
  Node* Next = nullptr;
  static const RecordDesc& Descriptor();
};

const Codec* NodePtrCodec() {
  static const Codec c{"node",
                       [](jsonw::Writer& w, const void*) { w.Null(); },
                       [](const Json&, void*, ReadState&) {},
                       [](const void*) { return true; },
                       [](void*) {},
                       [](const void*, FieldValue&) {},
                       []() -> const RecordDesc* { return &Node::Descriptor(); },
                       [](const void* v) -> const void* { return *static_cast<Node* const*>(v); }};
  return &c;
}

const FieldDesc kNodeFields[] = {
    {"name", &CodecFor<std::string>, [](void* r) -> void* { return &static_cast<Node*>(r)->Name; },
     true},
    {"next", &NodePtrCodec, [](void* r) -> void* { return &static_cast<Node*>(r)->Next; }, true},
};

const RecordDesc& Node::Descriptor() {
  static const RecordDesc d{"Node", kNodeFields};
  return d;
}

TEST(FieldMapperTest, StopsAtARecordTypeAlreadyOnThePath) {
  const FieldTable& t = Mapper().Fields(Node::Descriptor());
  EXPECT_THAT(t.Names(), ElementsAre("name", "next"));
}

}  // namespace
}  // namespace apiclient
