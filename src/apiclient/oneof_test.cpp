#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "apiclient/codec.h"
#include "apiclient/gen/fixture.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using apigen_fixture::Shape;
using apigen_fixture::ShapeByKind;
using apigen_fixture::Token;

// Which member a one-of holds: a variant's name, "Unknown" or "".
template <class T>
std::string Held(const T& v) {
  std::string held;
  auto note = [&](bool set, const char* name) {
    if (set) held += held.empty() ? name : std::string("+") + name;
  };
  if constexpr (std::is_same_v<T, Token>) {
    note(v.Tag.has_value(), "Tag");
    note(v.Note.has_value(), "Note");
    note(v.String.has_value(), "String");
    note(v.Int32.has_value(), "Int32");
  } else {
    note(v.Circle.has_value(), "Circle");
    note(v.Square.has_value(), "Square");
  }
  note(v.Unknown.has_value(), "Unknown");
  return held;
}

struct Case {
  const char* input;
  const char* held;     // members set afterwards
  const char* message;  // error text, or its start followed by '*'; empty for success
  const char* written;  // MarshalJSON afterwards; empty when it fails
};

template <class T>
void Check(const Case& c) {
  SCOPED_TRACE(c.input);
  T v;
  auto st = v.UnmarshalJSON(c.input);
  std::string got = st.has_value() ? std::string() : st.error().Message();
  std::string want = c.message;
  if (want.ends_with('*')) {
    want.pop_back();
    got = got.substr(0, want.size());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Held(v), c.held);
  auto out = v.MarshalJSON();
  EXPECT_EQ(out.value_or(""), c.written);
}

TEST(OneOfByDiscriminator, PicksTheFirstEqualEntry) {
  const Case cases[] = {
      // A variant's own name and its mapping values select it alike.
      {R"({"_type":"Circle","radius":2})", "Circle", "", R"({"_type":"Circle","radius":2})"},
      {R"({"_type":"round","radius":2,"x":1})", "Circle", "", R"({"_type":"round","radius":2})"},
      {R"({"_type":"square","side":9007199254740993})", "Square", "",
       R"({"_type":"square","side":9007199254740993})"},
      // No match: the whole object is kept, numbers exact, keys sorted.
      {R"({"z":1,"a":9007199254740993})", "Unknown", "", R"({"a":9007199254740993,"z":1})"},
      {R"({"_type":7,"radius":2})", "Unknown", "", R"({"_type":7,"radius":2})"},
      {R"({"_type":"CIRCLE"})", "Unknown", "", R"({"_type":"CIRCLE"})"},
      {R"({"_TYPE":"Circle"})", "Unknown", "", R"({"_TYPE":"Circle"})"},  // the key is exact
      {"{}", "Unknown", "", "{}"},
      // Null reads as an empty map and sets nothing.
      {"null", "", "", ""},
      // Not an object.
      {R"("Circle")", "", "failed to unmarshal JSON into map for the discriminator lookup", ""},
      {"[1]", "", "failed to unmarshal JSON into map for the discriminator lookup", ""},
      {"{", "", "failed to unmarshal JSON into map for the discriminator lookup", ""},
      // The selected variant fails to read: the cause's text, the member cleared.
      {R"({"_type":"circle","radius":"2"})", "",
       "failed to unmarshal Shape as Circle: json: cannot unmarshal string into field "
       "Circle.radius of type int32",
       ""},
      {R"({"_type":"circle"} trailing)", "",
       "failed to unmarshal Shape as Circle: malformed JSON: *", ""},
  };
  for (const Case& c : cases) Check<Shape>(c);
}

TEST(OneOfByDiscriminator, TableOfMappingValuesOnly) {
  const Case cases[] = {
      {R"({"kind":"c","_type":"x"})", "Circle", "", R"({"_type":"x"})"},
      {R"({"kind":"s"})", "Square", "", R"({"_type":""})"},
      {R"({"kind":"Circle"})", "Unknown", "", R"({"kind":"Circle"})"},
  };
  for (const Case& c : cases) Check<ShapeByKind>(c);
}

TEST(OneOfByDiscriminator, AReusedRecordKeepsNoStaleFieldsOfItsVariant) {
  // Through the one-of's own reading and as a member read by both paths.
  Shape s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"_type":"Square","side":4})"));
  ASSERT_TRUE(s.UnmarshalJSON(R"({"_type":"Square","when":"2024-01-01T00:00:00Z"})"));
  EXPECT_FALSE(s.Square->HasSide());
  EXPECT_TRUE(s.Square->HasWhen());
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "direct");
    apigen_fixture::Kinds k;
    for (const char* text : {R"({"shape":{"_type":"Square","side":4}})",
                             R"({"shape":{"_type":"Square","when":"2024-01-01T00:00:00Z"}})"}) {
      ASSERT_TRUE(tree ? detail::UnmarshalByTree(text, k) : Unmarshal(text, k));
    }
    EXPECT_EQ(*Marshal(k.Shape), R"({"_type":"Square","when":"2024-01-01T00:00:00Z"})");
  }
  // A later Unknown does not clear the variant, which still wins on writing.
  ASSERT_TRUE(s.UnmarshalJSON(R"({"other":1})"));
  EXPECT_EQ(Held(s), "Square+Unknown");
  EXPECT_EQ(*s.MarshalJSON(), R"({"_type":"Square","when":"2024-01-01T00:00:00Z"})");
}

TEST(OneOfByTrial, CountsTheVariantsThatKeepSomething) {
  const char* more = "data matches more than one schema in oneOf(Token)";
  const char* none = "data failed to match schemas in oneOf(Token)";
  const Case cases[] = {
      {R"({"colour":"red"})", "Tag", "", R"({"colour":"red"})"},
      {R"({"text":"t","extra":1})", "Note", "", R"({"text":"t"})"},
      {R"("abc")", "String", "", R"("abc")"},
      {"-5", "Int32", "", "-5"},
      // Both records keep "label".
      {R"({"label":"x"})", "", more, ""},
      // Null reads into every variant and writes back as null.
      {"null", "", more, ""},
      // Neither record keeps anything of it: kept whole.
      {R"({"other":[1,2]})", "Unknown", "", R"({"other":[1,2]})"},
      {"{}", "Unknown", "", "{}"},
      {"[1]", "", none, ""},
      {"true", "", none, ""},
      {"2147483648", "", none, ""},
      {"{", "", none, ""},
  };
  for (const Case& c : cases) Check<Token>(c);
}

TEST(OneOfByTrial, MoreThanOneMatchClearsEveryVariantButNotUnknown) {
  Token t;
  t.Unknown = AnyMap{{"k", jsonw::Value(1)}};
  t.String = "stale";
  EXPECT_FALSE(t.UnmarshalJSON(R"({"label":"x"})").has_value());
  EXPECT_EQ(Held(t), "Unknown");
}

TEST(OneOfWrite, FirstSetVariantThenUnknownElseNoData) {
  Token t;
  auto out = t.MarshalJSON();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");
  EXPECT_TRUE(errors::Is(out.error(), ErrOneOfNoData()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.GetActualInstance()));

  t.Unknown = AnyMap{};
  EXPECT_EQ(*t.MarshalJSON(), "{}");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.GetActualInstance()));  // never Unknown

  t.Int32 = 3;
  t.Note.emplace().SetText("n");
  EXPECT_EQ(*t.MarshalJSON(), R"({"text":"n"})");  // Note comes before Int32
  ASSERT_TRUE(std::holds_alternative<const apigen_fixture::Note*>(t.GetActualInstance()));
  EXPECT_EQ(std::get<const apigen_fixture::Note*>(t.GetActualInstance()), &*t.Note);
}

TEST(OneOfInARecord, NullReachesARequiredOneOfAndEmptiesAnOptionalOne) {
  apigen_fixture::Kinds k;
  ASSERT_TRUE(Unmarshal(R"({"shape":null,"opt_token":null})", k));
  EXPECT_EQ(Held(k.Shape), "");
  EXPECT_FALSE(k.HasOptToken());

  // The one-of's own failures fail the record's reading.
  auto st = Unmarshal(R"({"opt_token":{"label":"x"}})", k);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "data matches more than one schema in oneOf(Token)");

  // A record that holds an empty required one-of cannot be written.
  auto out = k.MarshalJSON();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::Is(out.error(), ErrOneOfNoData()));
}

}  // namespace
}  // namespace apiclient
