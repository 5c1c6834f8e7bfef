/*
 * Pins down the JSON codec from both sides: what a record writes, what it accepts, and the exact
 * wording of its errors. Tests fill generated records through setters or ReadKinds, write them
 * with MustMarshal, and compare the whole text or the single key that Member picks out. A
 * hand-written descriptor table is put through the same Marshal and Unmarshal calls as the
 * generated records. Each test builds its own records, so no state passes between them. Expected
 * texts are literal, so a change in key order, escaping or message wording shows up as a failure.
 */
#include "apiclient/codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apiclient/gen/fixture.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using apigen_fixture::Inner;
using apigen_fixture::Kinds;
using apigen_fixture::ServerPrivilege;

// The smallest input that a Kinds record can be written back from: its
// required one-of must hold something.
constexpr std::string_view kBase = R"({"shape":{"_type":"Circle"}})";

// Reads kBase with one more member (none when member is empty).
Kinds ReadKinds(std::string_view member) {
  // member is raw member text without braces or a trailing comma: "i32":1 gives
  // {"shape":{"_type":"Circle"},"i32":1}. An empty member has to take the plain kBase path, since
  // the comma after shape would otherwise leave malformed JSON.
  std::string text(kBase);
  if (!member.empty())
    text = std::string(R"({"shape":{"_type":"Circle"},)") + std::string(member) + "}";
  Kinds k;
  auto st = Unmarshal(text, k);
  // GoogleTest evaluates the streamed operands only when the expectation fails, so error() is
  // reached only when there is an error to read. The failure is not fatal, and the record is still
  // returned as far as it was read.
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().Message();
  return k;
}

std::string MustMarshal(const auto& v) {
  auto out = v.MarshalJSON();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  // EXPECT_TRUE lets the caller go on after a failed write, so the fallback to empty text avoids
  // reading a value that is not there.
  return out.value_or("");
}

// The text of one member of a written object, or nothing when the key is
// left out.
std::optional<std::string> Member(const std::string& written, const std::string& key) {
  const Json j = Json::parse(written);
  if (!j.contains(key)) return std::nullopt;
  return j.at(key).dump();
}

TEST(RecordWrite, FreshRecordWritesEveryRequiredKeyAndNothingElse) {
  Kinds k;
  // A Circle built in place has empty type text, hence "_type":"" below, while one read through
  // ReadKinds carries "Circle". Without an alternative in Shape the record could not be written.
  k.Shape.Circle.emplace();
  EXPECT_EQ(MustMarshal(k),
            R"({"any":null,"at":"0001-01-01T00:00:00Z","colour":"","flag":false,"i32":0,)"
            R"("i64":0,"inner":{"n":0},"list":null,"map":null,"req_null_text":null,)"
            R"("shape":{"_type":""},"text":""})");
}

TEST(RecordWrite, IsByteExact) {
  Kinds k = ReadKinds("");
  // The text mixes characters that come out escaped: <, >, &, the U+2028 separator, a quote, a
  // backslash and a control byte. Map keys come out in byte order, so B (0x42) precedes b (0x62),
  // and é (0xC3 0xA9) is last. The time keeps its own offset and fraction and is not converted to
  // UTC. The lowest int64 is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal.
  k.SetText("<a & b>\u2028\"\\\x01")
      .SetI64(-9223372036854775807 - 1)
      .SetAt(*timestamp::Parse("2024-03-01T10:00:00.5+02:00"))
      .SetMap({{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}})
      .SetNullI32(7);
  EXPECT_EQ(MustMarshal(k),
            R"({"any":null,"at":"2024-03-01T10:00:00.5+02:00","colour":"","flag":false,"i32":0,)"
            R"("i64":-9223372036854775808,"inner":{"n":0},"list":null,)"
            R"("map":{"B":"1","b":"2","é":"3"},"null_i32":7,"req_null_text":null,)"
            R"("shape":{"_type":"Circle"},"text":"\u003ca \u0026 b\u003e\u2028\"\\\u0001"})");
}

// Each presence kind read from a missing key, null, an empty value and a
// value, and what is written back for it (nothing means the key is left
// out).
TEST(RecordReadWrite, PresenceKinds) {
  struct Case {
    const char* key;
    const char* input;  // JSON of the member; null pointer: key missing
    std::optional<std::string> written;
  };
  // Kept apart from the text "null": an empty optional means the key is absent, while "null" means
  // the key is written with a null value.
  const std::optional<std::string> left_out;
  const Case cases[] = {
      // optional value
      {"opt_text", nullptr, left_out},
      {"opt_text", "null", left_out},
      {"opt_text", R"("")", R"("")"},
      {"opt_text", R"("x")", R"("x")"},
      {"opt_colour", "null", left_out},
      {"opt_colour", R"("red")", R"("red")"},
      {"opt_inner", "null", left_out},
      {"opt_inner", "{}", R"({"n":0})"},
      {"opt_token", "null", left_out},
      // optional list: an empty list is present
      {"opt_list", nullptr, left_out},
      {"opt_list", "null", left_out},
      {"opt_list", "[]", "[]"},
      {"opt_list", R"([{"n":1}])", R"([{"n":1}])"},
      // required list and map: written as null while they hold nothing
      {"list", nullptr, "null"},
      {"list", "null", "null"},
      {"list", "[]", "[]"},
      {"list", R"(["a"])", R"(["a"])"},
      {"map", nullptr, "null"},
      {"map", "{}", "{}"},
      {"any", nullptr, "null"},
      {"any", "{}", "{}"},
      // optional map held by reference
      {"opt_map", nullptr, left_out},
      {"opt_map", "null", left_out},
      {"opt_map", "{}", "{}"},
      {"opt_map", R"({"k":{"n":1}})", R"({"k":{"n":1}})"},
      {"opt_any", "null", left_out},
      {"opt_any", R"({"b":1,"a":[1.5,{"y":null,"x":true}]})",
       R"({"a":[1.5,{"x":true,"y":null}],"b":1})"},
      // required nullable: always written
      {"req_null_text", nullptr, "null"},
      {"req_null_text", "null", "null"},
      {"req_null_text", R"("")", R"("")"},
      {"req_null_text", R"("x")", R"("x")"},
      // required nullable list: written only when present, never as null
      {"req_null_list", nullptr, left_out},
      {"req_null_list", "null", left_out},
      {"req_null_list", "[]", "[]"},
      {"req_null_list", "[1]", "[1]"},
      // optional nullable: written once set, null included
      {"null_i32", nullptr, left_out},
      {"null_i32", "null", "null"},
      {"null_i32", "0", "0"},
      {"null_inner", "null", "null"},
      {"null_inner", R"({"n":2})", R"({"n":2})"},
      {"null_time", "null", "null"},
      {"null_bool", "false", "false"},
      // required values: null leaves them as they are, an enumeration
      // takes the empty text
      {"text", "null", R"("")"},
      {"i32", "null", "0"},
      {"colour", "null", R"("")"},
      {"colour", R"("blue")", R"("blue")"},
      {"inner", "null", R"({"n":0})"},
      {"inner", R"({"s":"x"})", R"({"n":0,"s":"x"})"},
      {"at", nullptr, R"("0001-01-01T00:00:00Z")"},
      {"at", R"("2024-03-01T10:00:00Z")", R"("2024-03-01T10:00:00Z")"},
      {"i64", "9007199254740993", "9007199254740993"},
      {"ssh_hop", R"("h")", R"("h")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + (c.input ? c.input : "(missing)"));
    // A null input pointer yields an empty member, so ReadKinds reads kBase alone; the input
    // "null" yields a real member such as "opt_text":null. For opt_inner with {} the record read
    // is {"shape":{"_type":"Circle"},"opt_inner":{}}, and it is written back as {"n":0} because
    // Inner writes n even when it was not given.
    const std::string member =
        c.input ? std::string("\"") + c.key + "\":" + c.input : std::string();
    EXPECT_EQ(Member(MustMarshal(ReadKinds(member)), c.key), c.written);
  }
}

TEST(RecordAccessors, OptionalValue) {
  Kinds k;
  EXPECT_EQ(k.GetOptText(), "");
  // The cast lets make_pair deduce std::string*; a bare nullptr would give a pair of
  // std::nullptr_t.
  EXPECT_EQ(k.GetOptTextOk(), std::make_pair(static_cast<std::string*>(nullptr), false));
  EXPECT_FALSE(k.HasOptText());
  EXPECT_EQ(&k.SetOptText(""), &k);  // setters chain on the same record
  EXPECT_TRUE(k.HasOptText());
  // The pointer leads to the string inside the record, not to a copy, so it must not be used after
  // the value is cleared or the record is gone.
  EXPECT_EQ(k.GetOptTextOk().first, &*k.OptText);
}

TEST(RecordAccessors, OptionalNullable) {
  Kinds k;
  // Three states have to stay distinct: unset, set to null, and set to a value. Has and the Ok
  // flag report only whether the field is set, so they are true for null as well.
  EXPECT_FALSE(k.HasNullI32());
  k.SetNullI32Nil();
  EXPECT_TRUE(k.HasNullI32());
  EXPECT_EQ(k.GetNullI32(), 0);
  // A true flag does not promise a value: for a set null the pointer is null, so callers must test
  // it before dereferencing. GetNullI32 hides the difference by returning 0.
  EXPECT_EQ(k.GetNullI32Ok(), std::make_pair(static_cast<int32_t*>(nullptr), true));
  k.SetNullI32(4);
  EXPECT_EQ(*k.GetNullI32Ok().first, 4);
  k.UnsetNullI32();
  EXPECT_FALSE(k.HasNullI32());
  EXPECT_FALSE(k.GetNullI32Ok().second);
}

TEST(RecordAccessors, ListsAndMaps) {
  Kinds k;
  // A required list that holds nothing: no list, but the flag is true.
  EXPECT_EQ(k.GetListOk(), std::make_pair(static_cast<std::vector<std::string>*>(nullptr), true));
  EXPECT_FALSE(k.HasOptList());
  k.SetOptList({});
  EXPECT_TRUE(k.HasOptList());
  EXPECT_TRUE(k.GetOptList().empty());

  // An optional map is present once set, even to no map at all.
  EXPECT_FALSE(k.HasOptMap());
  k.SetOptMap(std::nullopt);
  EXPECT_TRUE(k.HasOptMap());
  EXPECT_EQ(k.GetOptMapOk().first, nullptr);
  EXPECT_TRUE(k.GetOptMapOk().second);
  k.Shape.Circle.emplace();
  // Setting no map through the setter counts as present and is written as null, whereas reading
  // "opt_map":null leaves the field unset and the key is left out again.
  EXPECT_EQ(Member(MustMarshal(k), "opt_map"), "null");
}

TEST(RecordAccessors, Constructors) {
  const Inner a = apigen_fixture::NewInner(5);
  EXPECT_EQ(MustMarshal(a), R"({"n":5})");
  EXPECT_EQ(MustMarshal(apigen_fixture::NewInnerWithDefaults()), R"({"n":0})");
}

TEST(RecordRead, KeysMatchExactlyThenIgnoringLetterCase) {
  Kinds k;
  // sshhop stands after SSH_HOP on purpose: if underscores were ignored in matching, the later
  // member would win and the value would be "no". The unknown key is skipped together with its
  // nested value.
  ASSERT_TRUE(Unmarshal(R"({"TEXT":"a","SSH_HOP":"h","sshhop":"no","unknown":[1,{}]})", k));
  EXPECT_EQ(k.GetText(), "a");
  EXPECT_EQ(k.GetSSHHop(), "h");  // letter case aside, an underscore still counts

  // A later member for the same field wins, whatever its spelling.
  ASSERT_TRUE(Unmarshal(R"({"text":"exact","Text":"folded"})", k));
  EXPECT_EQ(k.GetText(), "folded");
  // With the case above, this shows that an exact spelling has no priority over a folded one; only
  // the position in the text decides.
  ASSERT_TRUE(Unmarshal(R"({"text":"a","TEXT":"b","text":"c"})", k));
  EXPECT_EQ(k.GetText(), "c");
}

TEST(RecordRead, NullAndMissingKeysLeaveAReadRecordAlone) {
  Kinds k;
  k.SetText("kept").SetI32(3);
  // Reading merges into the record and does not reset it first, so a reused record keeps old
  // values for absent keys. An empty object also reads without error although shape is missing;
  // the one-of is demanded on writing.
  ASSERT_TRUE(Unmarshal("null", k));
  ASSERT_TRUE(Unmarshal("{}", k));
  EXPECT_EQ(k.GetText(), "kept");
  EXPECT_EQ(k.GetI32(), 3);
}

TEST(RecordRead, WrongTypesFail) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The int32 cases lie one past each end of the range, 2147483647 and -2147483648. 1e2 is refused
  // for an integer field although its value is whole, and the message shows the parsed number,
  // 100.0, not the source spelling. A failure inside a nested record names that record, so the bad
  // list element reports Inner.n and not Kinds.opt_list.
  const Case cases[] = {
      {R"({"i32":"1"})", "json: cannot unmarshal string into field Kinds.i32 of type int32"},
      {R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Kinds.i32 of type int32"},
      {R"({"i32":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field Kinds.i32 of type int32"},
      {R"({"i64":1.5})", "json: cannot unmarshal number 1.5 into field Kinds.i64 of type int64"},
      {R"({"i64":1e2})", "json: cannot unmarshal number 100.0 into field Kinds.i64 of type int64"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Kinds.i64 of type int64"},
      {R"({"text":{}})", "json: cannot unmarshal object into field Kinds.text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Kinds.flag of type bool"},
      {R"({"colour":3})", "json: cannot unmarshal number 3 into field Kinds.colour of type Colour"},
      {R"({"opt_list":{}})",
       "json: cannot unmarshal object into field Kinds.opt_list of type list"},
      {R"({"opt_list":[{"n":"1"}]})",
       "json: cannot unmarshal string into field Inner.n of type int32"},
      {R"({"any":[]})", "json: cannot unmarshal array into field Kinds.any of type object"},
      {R"({"at":12})", "json: cannot unmarshal number 12 into field Kinds.at of type time"},
      {R"({"null_i32":true})",
       "json: cannot unmarshal bool into field Kinds.null_i32 of type int32"},
      {"[]", "json: cannot unmarshal array into value of type Kinds"},
      {R"("x")", "json: cannot unmarshal string into value of type Kinds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Kinds k;
    auto st = Unmarshal(c.input, k);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.message);
    // The message and the sentinel are checked separately, since callers can tell error classes
    // apart with errors::Is without matching text.
    EXPECT_TRUE(errors::Is(st.error(), ErrWrongType()));
  }
}

TEST(RecordRead, TimeMustBeRFC3339) {
  Kinds k;
  // A space stands where RFC 3339 wants a T, and the zone is missing. Only the prefix of the
  // message is compared, which leaves the wording after it free to change.
  auto st = Unmarshal(R"({"at":"2024-03-01 10:00:00"})", k);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("json: field Kinds.at: ")) << st.error().Message();
}

TEST(RecordRead, PartlyReadRecordComesBackBesideTheError) {
  Kinds k;
  // Two members are wrong, i32 and inner.n, and each is followed by a good one. Both good ones
  // must arrive, so a wrong type may stop neither the outer record nor the nested one.
  auto st = Unmarshal(R"({"i32":"x","text":"kept","inner":{"n":"y","s":"z"}})", k);
  ASSERT_FALSE(st.has_value());
  // The first failure is reported; the rest was still read.
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into field Kinds.i32 of type int32");
  EXPECT_EQ(k.GetText(), "kept");
  EXPECT_EQ(k.GetInner().GetS(), "z");
}

TEST(RecordRead, MalformedTextLeavesTheRecordUntouched) {
  // The texts are an unclosed object, a second value after the first, no input at all, and a
  // broken literal. In the first two the text member itself is complete, yet it must not be
  // stored: unlike a wrong type, a syntax error means nothing is taken over.
  for (const char* text : {R"({"text":"x")", R"({"text":"x"} {})", "", "{\"text\":tru}"}) {
    SCOPED_TRACE(text);
    Kinds k;
    auto st = Unmarshal(text, k);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrMalformedJSON())) << st.error().Message();
    EXPECT_EQ(k.GetText(), "");
  }
}

TEST(RecordRead, EveryTruncationOfAValidTextFailsCleanly) {
  const std::string text =
      R"({"text":"a\u00e9","i64":-12,"list":["x"],"opt_any":{"k":[1,2.5,null]},)"
      R"("shape":{"_type":"square","side":3},"null_inner":{"n":1}})";
  Kinds whole;
  // Reading the whole text first proves that the failures below come from the cut. The last byte
  // is the closing brace, so each shorter prefix is incomplete, and some cuts fall inside an
  // escape, a number or a literal.
  ASSERT_TRUE(Unmarshal(text, whole));
  for (size_t n = 0; n < text.size(); ++n) {
    Kinds k;
    EXPECT_FALSE(Unmarshal(text.substr(0, n), k).has_value()) << n;
  }
}

TEST(RecordRead, DeepNestingIsRefused) {
  // The outer object and opt_any add two levels to the arrays, so this text is kMaxJSONDepth + 2
  // deep. The second text has two arrays fewer and lands exactly on the limit, which must still be
  // accepted.
  const std::string deep = R"({"opt_any":{"a":)" + std::string(kMaxJSONDepth, '[') +
                           std::string(kMaxJSONDepth, ']') + "}}";
  Kinds k;
  auto st = Unmarshal(deep, k);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrMalformedJSON()));

  const std::string fits = R"({"opt_any":{"a":)" + std::string(kMaxJSONDepth - 2, '[') +
                           std::string(kMaxJSONDepth - 2, ']') + "}}";
  EXPECT_TRUE(Unmarshal(fits, k).has_value());
}

TEST(RecordRead, InvalidUTF8ReadsAsReplacementCharacter) {
  Kinds k;
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and b is one. The single bad byte is replaced by the three bytes of U+FFFD, and the text after
  // it is kept.
  ASSERT_TRUE(
      Unmarshal("{\"text\":\"a\xff"
                "b\"}",
                k));
  EXPECT_EQ(k.GetText(),
            "a\xef\xbf\xbd"
            "b");
}

TEST(StrictRead, RefusesUnknownKeysAndReadsOnlyTheFirstValue) {
  Inner in;
  // Unmarshal would skip zzz and would refuse text after the first value; the strict reader does
  // the opposite in both respects.
  auto st = StrictUnmarshal(R"({"n":1,"zzz":2})", in);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(json: unknown field "zzz")");
  // Known keys in another letter case are not unknown.
  EXPECT_TRUE(StrictUnmarshal(R"({"N":1} trailing)", in).has_value());
  EXPECT_EQ(in.GetN(), 1);
}

TEST(FreeForm, IntegersStayExactAndOtherNumbersAreDoubles) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so passing through one would change
  // the last digit. The unsigned value is 2^64 - 1, beyond int64, and must survive too. 1e3 is
  // read as a double and written as 1000, without exponent or fraction.
  Kinds k = ReadKinds(R"("opt_any":{"big":9007199254740993,"neg":-9007199254740993,)"
                      R"("u":18446744073709551615,"f":0.1,"e":1e3})");
  EXPECT_EQ(Member(MustMarshal(k), "opt_any"),
            R"({"big":9007199254740993,"e":1000,"f":0.1,"neg":-9007199254740993,)"
            R"("u":18446744073709551615})");
  const jsonw::Value& big = k.GetOptAny().at("big");
  EXPECT_EQ(big.kind(), jsonw::Value::Kind::kInt);
  // std::get throws if the variant holds another type, so this also confirms that the number is
  // stored as int64_t.
  EXPECT_EQ(std::get<int64_t>(big.data()), 9007199254740993);
}

TEST(RecordWrite, TimeRFC3339CannotHoldFailsMarshalButNotToMap) {
  // The first time falls just past year 9999, the last with four digits. The other two have zone
  // offsets of 24 and -25 hours, given in seconds: the epoch seen at -90000 is 23:00 on 30
  // December 1969.
  const struct {
    timestamp::Time t;
    const char* in_map;
  } cases[] = {
      {timestamp::Unix(253402300800, 0), "10000-01-01T00:00:00Z"},
      {timestamp::Unix(0, 0).In(86400), "1970-01-02T00:00:00+24:00"},
      {timestamp::Unix(0, 0).In(-90000), "1969-12-30T23:00:00-25:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_map);
    Kinds k = ReadKinds("");
    k.SetNullTime(c.t);
    // MarshalJSON is tried before and after ToMap on the same record, so a lenient setting left
    // behind by ToMap would be noticed.
    EXPECT_FALSE(k.MarshalJSON().has_value());
    auto m = k.ToMap();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(std::get<std::string>(m->at("null_time").data()), c.in_map);
    // The leniency ends with ToMap.
    EXPECT_FALSE(k.MarshalJSON().has_value());
  }
}

TEST(RecordWrite, ToMapHoldsWhatMarshalWrites) {
  Kinds k = ReadKinds(R"("i64":9223372036854775807,"opt_inner":{"n":1})");
  auto m = k.ToMap();
  ASSERT_TRUE(m.has_value());
  // The twelve keys a fresh record writes, plus opt_inner.
  EXPECT_EQ(m->size(), 13u);
  EXPECT_EQ(std::get<int64_t>(m->at("i64").data()), 9223372036854775807);
  EXPECT_EQ(m->at("opt_inner").kind(), jsonw::Value::Kind::kObject);
  EXPECT_FALSE(m->contains("opt_text"));
  static_assert(MappedNullable<Kinds>);
  static_assert(!MappedNullable<apigen_fixture::Shape>);
}

TEST(RecordOnABase, BaseKeysStandInTheSameObject) {
  ServerPrivilege p;
  p.SetKind("read").SetGranted(true);  // the base's setters
  p.SetAt(*timestamp::Parse("2024-01-02T03:04:05Z")).SetAccount("root");
  // Keys of the base and of the record itself are sorted together into one flat object, without
  // nesting the base or writing its keys first.
  EXPECT_EQ(MustMarshal(p),
            R"({"account":"root","at":"2024-01-02T03:04:05Z","granted":true,"kind":"read"})");

  ServerPrivilege q;
  ASSERT_TRUE(Unmarshal(R"({"KIND":"write","granted":false,"account":"a"})", q));
  EXPECT_EQ(q.GetKind(), "write");
  EXPECT_TRUE(q.HasGranted());
  EXPECT_EQ(q.GetAccount(), "a");

  // One second before the start of year 0, so the year is negative and cannot be written in RFC
  // 3339.
  q.SetAt(timestamp::Unix(-62167219201, 0));  // year -1
  EXPECT_FALSE(q.MarshalJSON().has_value());
}

// A hand-written record as the REST client declares its own: keys in table
// order, Go's omitempty on some fields, and "always" fields written as null.
struct HandWritten {
  std::string Z;                              // omitempty
  bool B = false;                             // omitempty
  std::optional<std::vector<std::string>> L;  // always, null when absent
  std::optional<std::vector<std::string>> E;  // omitempty: absent or empty
  std::optional<timestamp::Time> T;           // written when present
  int64_t A = 0;                              // always

  // The table and the descriptor are static so that the returned reference stays valid after the
  // call.
  static const RecordDesc& Descriptor() {
    // Each row gives the key, the codec for the field's type, a captureless lambda that finds the
    // field in the record, a flag, and optionally a test that drops the key. With the flag true an
    // absent value is written as null, as for l; with false it is left out, as for t. The lambdas
    // cast from void*, so the table may only be used with a HandWritten, and each codec must match
    // the type of the field its lambda returns.
    static constexpr FieldDesc kFields[] = {
        {"z", &CodecFor<std::string>,
         [](void* r) -> void* { return &static_cast<HandWritten*>(r)->Z; }, true,
         &OmitEmpty<std::string>},
        {"b", &CodecFor<bool>, [](void* r) -> void* { return &static_cast<HandWritten*>(r)->B; },
         true, &OmitEmpty<bool>},
        {"l", &CodecFor<std::optional<std::vector<std::string>>>,
         [](void* r) -> void* { return &static_cast<HandWritten*>(r)->L; }, true},
        {"e", &CodecFor<std::optional<std::vector<std::string>>>,
         [](void* r) -> void* { return &static_cast<HandWritten*>(r)->E; }, true,
         &OmitEmpty<std::optional<std::vector<std::string>>>},
        {"t", &CodecFor<std::optional<timestamp::Time>>,
         [](void* r) -> void* { return &static_cast<HandWritten*>(r)->T; }, false},
        {"a", &CodecFor<int64_t>, [](void* r) -> void* { return &static_cast<HandWritten*>(r)->A; },
         true},
    };
    static constexpr RecordDesc d{"HandWritten", kFields, nullptr, nullptr, true};
    return d;
  }
};

TEST(HandWrittenRecord, KeepsTableOrderAndLeavesOutEmptyValues) {
  HandWritten h;
  // Only l and a have no reason to be dropped. Once both lists are set but empty, l becomes []
  // while e is still left out, because OmitEmpty treats an empty list like an absent one.
  EXPECT_EQ(*Marshal(h), R"({"l":null,"a":0})");
  h.E = std::vector<std::string>{};
  h.L = std::vector<std::string>{};
  EXPECT_EQ(*Marshal(h), R"({"l":[],"a":0})");
  h.Z = "x";
  h.B = true;
  h.E->push_back("y");
  h.T = *timestamp::Parse("2024-01-02T03:04:05Z");
  h.A = 7;
  const std::string full =
      R"({"z":"x","b":true,"l":[],"e":["y"],"t":"2024-01-02T03:04:05Z","a":7})";
  EXPECT_EQ(*Marshal(h), full);

  HandWritten back;
  ASSERT_TRUE(Unmarshal(full, back));
  // Comparing the text written again checks all six fields at once, including the time and the
  // list contents.
  EXPECT_EQ(*Marshal(back), full);
}

TEST(Nullable, OnItsOwn) {
  NullableInt32 n;
  // Standing alone, an unset Nullable has no key to leave out, so it is written as null, the same
  // as one set to null.
  EXPECT_EQ(*n.MarshalJSON(), "null");
  ASSERT_TRUE(n.UnmarshalJSON("null"));
  EXPECT_TRUE(n.IsSet());
  EXPECT_EQ(n.Get(), nullptr);
  ASSERT_TRUE(n.UnmarshalJSON("12"));
  EXPECT_EQ(*n.Get(), 12);
  EXPECT_EQ(*n.MarshalJSON(), "12");

  NullableTime t;
  // A failed read still leaves the Nullable set, so IsSet says nothing about whether the read
  // succeeded; the returned status has to be checked.
  EXPECT_FALSE(t.UnmarshalJSON(R"("not a time")").has_value());
  EXPECT_TRUE(t.IsSet());  // set before the value is read
  t.Unset();
  EXPECT_FALSE(t.IsSet());
}

TEST(Enumerations, KeepAnyTextAndCheckTheTableOnlyWhenAsked) {
  using apigen_fixture::Colour;
  EXPECT_EQ(apigen_fixture::AllowedColourEnumValues.size(), 3u);
  EXPECT_EQ(apigen_fixture::AllowedColourEnumValues[2], "on");  // quoted in YAML, kept as text
  struct Case {
    const char* json;
    bool ok;
    const char* value;
    bool valid;
  };
  // Colour starts as "green" in each case, so the table shows which inputs replace it. A wrong
  // type fails and keeps "green", while null succeeds and stores the empty text. IsValid compares
  // exactly, so "Red" is kept but is not valid.
  const Case cases[] = {
      {R"("red")", true, "red", true},
      {R"("Red")", true, "Red", false},
      {R"("blue")", true, "blue", false},
      {R"("")", true, "", false},
      {"null", true, "", false},
      {"3", false, "green", true},
      {R"(["red"])", false, "green", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Colour v("green");
    EXPECT_EQ(v.UnmarshalJSON(c.json).has_value(), c.ok);
    EXPECT_EQ(v.Value(), c.value);
    EXPECT_EQ(v.IsValid(), c.valid);
  }
  // The optional holds its own Colour, so it stays usable after the temporary it came from is
  // destroyed.
  const std::optional<Colour> p = Colour("x").Ptr();
  EXPECT_EQ(p->Value(), "x");
  EXPECT_EQ(*Marshal(Colour("<x>")), R"("\u003cx\u003e")");
}

TEST(IsNil, OnlyAbsenceIsNil) {
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(std::optional<std::vector<int>>()));
  EXPECT_TRUE(IsNil(static_cast<const int*>(nullptr)));
  // An array counts as nil when all its elements are zero; one nonzero element is enough to change
  // that. This does not carry over to plain values: 0, false and an empty string are values and
  // not nil, and so is a list that is present but empty.
  EXPECT_TRUE(IsNil(std::array<int, 2>{0, 0}));
  EXPECT_FALSE(IsNil(std::array<int, 2>{0, 1}));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(false));
  EXPECT_FALSE(IsNil(std::optional<std::vector<int>>(std::vector<int>{})));
  EXPECT_FALSE(IsNil(Inner{}));
}

}  // namespace
}  // namespace apiclient
