// Reading straight from the text against reading the parsed value: the two
// paths must give equal records and errors on every input, and the direct
// one must be the one taken for ordinary answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/fieldview.h"
#include "apiclient/gen/fixture.h"
#include "apiclient/gen/servers.h"

namespace apiclient {
namespace {

using apigen_fixture::Kinds;
using apigen_fixture::ServerPrivilege;

// Everything a record holds, and what it writes.
template <class T>
std::string Exact(const T& v) {
  FieldValue view;
  CodecFor<T>()->view(&v, view);
  auto written = Marshal(v);
  return ExactText(view) + "\n" + (written ? *written : "error: " + written.error().Message());
}

template <class T>
std::string StatusText(const errors::Status& s) {
  return s ? std::string("ok") : "error: " + s.error().Message();
}

// Reads text into a copy of start by both paths and compares; answers
// whether the direct path took the text.
template <class T>
bool SamePaths(std::string_view text, const T& start = T{}) {
  T by_tree = start;
  T by_unmarshal = start;
  const auto tree_status = detail::UnmarshalByTree(text, by_tree);
  const auto status = Unmarshal(text, by_unmarshal);
  EXPECT_EQ(StatusText<T>(status), StatusText<T>(tree_status));
  EXPECT_EQ(Exact(by_unmarshal), Exact(by_tree));
  T direct = start;
  const bool taken = detail::DecodeText(text, CodecFor<T>(), &direct);
  if (taken) {
    EXPECT_TRUE(tree_status.has_value());
    EXPECT_EQ(Exact(direct), Exact(by_tree));
  }
  return taken;
}

constexpr std::string_view kFull =
    R"({"shape":{"_type":"Circle","radius":3},"text":"t","i32":-5,"i64":9223372036854775807,)"
    R"("flag":true,"at":"2024-03-01T10:00:00.5+02:00","colour":"green","inner":{"n":1,"s":"x"},)"
    R"("list":["a","b"],"map":{"k":"v","K":"w"},"any":{"z":1,"a":[1.5,"s",null,{"q":true}]},)"
    R"("req_null_text":"r","req_null_list":[1,-2],"opt_text":"","opt_i32":0,"opt_colour":"red",)"
    R"("opt_inner":{"n":0},"opt_token":"tok","opt_list":[{"n":2},{"n":3,"s":"y"}],)"
    R"("opt_map":{"m":{"n":4}},"opt_any":{"b":2},"null_bool":false,"null_i32":null,)"
    R"("null_i64":-9223372036854775808,"null_time":"2025-01-01T00:00:00Z","null_inner":null,)"
    R"("ssh_hop":"hop"})";

// A member added to the smallest record that writes back.
std::string With(std::string_view members) {
  return std::string(R"({"shape":{"_type":"Circle"},)") + std::string(members) + "}";
}

TEST(DecodeTest, BothPathsAgreeOnTrickyAnswers) {
  struct Case {
    std::string text;
    bool direct;  // read straight from the text
  };
  const Case cases[] = {
      {std::string(kFull), true},
      {R"({"shape":{"_type":"Circle"}})", true},
      // Whitespace everywhere, a byte-order mark, keys in other letter cases.
      {"\xEF\xBB\xBF \n{ \"shape\" : { \"_type\" : \"Circle\" } , \"TEXT\" : \"a\" }\t", true},
      {With(R"("TeXt":"a","text":"b","TEXT":"c")"), true},
      // Unknown members of every shape are read over.
      {With(R"("unknown":{"a":[1,{"b":null}],"a2":"\ud83d\ude00"},"x":1e400000000)"), false},
      {With(R"("unknown":{"a":[1,{"b":null}],"a2":"\ud83d\ude00"},"x":-0.5e-3)"), true},
      // Nulls: required values stay, optionals go, nullables become null.
      {With(R"("text":null,"i32":null,"flag":null,"at":null,"colour":null,"inner":null,)"
            R"("list":null,"map":null,"any":null,"req_null_text":null,"req_null_list":null,)"
            R"("opt_text":null,"opt_inner":null,"opt_token":null,"opt_list":null,)"
            R"("opt_map":null,"opt_any":null,"null_bool":null,"null_time":null)"),
       true},
      // Wrong types: the tree path reports them and keeps what it read.
      {With(R"("opt_i32":"7","text":"kept")"), false},
      {With(R"("text":5,"i32":1)"), false},
      {With(R"("opt_inner":[],"null_inner":"x","opt_list":{})"), false},
      {With(R"("list":[1],"map":{"a":2},"opt_any":[1])"), false},
      // Numbers: every range and form.
      {With(R"("i32":2147483647,"i64":-9223372036854775808,"opt_i32":-2147483648)"), true},
      {With(R"("i32":2147483648)"), false},
      {With(R"("i64":9223372036854775808)"), false},
      {With(R"("i32":1.0)"), false},
      {With(R"("i32":1e2)"), false},
      {With(R"("i32":-0)"), true},
      {With(R"("i64":123456789012345678901234567890)"), false},
      {With(R"("any":{"u":18446744073709551615,"i":-9223372036854775808,"f":1.0,"e":1E+2,)"
            R"("small":1e-400,"nsmall":-1e-400,"neg":-9223372036854775809,"z":-0,"nz":-0.0,)"
            R"("big":18446744073709551616})"),
       true},
      {With(R"("any":{"inf":1e309})"), false},
      // Time stamps.
      {With(R"("at":"2024-02-29T23:59:60.123456789-23:59","null_time":"0001-01-01T00:00:00Z")"),
       false},
      {With(R"("at":"2024-02-29T23:59:59.123456789-23:59","null_time":"0001-01-01T00:00:00Z")"),
       true},
      {With(R"("at":"yesterday")"), false},
      {With(R"("at":20240301)"), false},
      // Keys given twice: the tree path keeps only the last.
      {With(R"("text":"a","text":"b")"), false},
      {With(R"("inner":{"n":1},"inner":{"s":"x"})"), false},
      {With(R"("text":5,"TEXT":"x","text":"y")"), false},
      {With(R"("any":{"a":1,"b":2,"a":3})"), true},
      {With(R"("any":{"x":{"a":1,"b":2,"a":3}})"), false},
      {With(R"("any":{"x":[{"a":1,"A":2}]})"), true},
      {With(R"("map":{"a":"1","b":"2","a":"3"})"), true},
      {With(R"("opt_any":{"a":1,"a":{"x":2}})"), true},
      {With(R"("zz":1,"zz":2)"), false},
      // Escapes, surrogates and bytes that are not UTF-8.
      {With(R"("text":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000","list":["\u2028"])"), true},
      {With(R"("t\u0065xt":"escaped key")"), true},
      {With(R"("text":"\ud800")"), false},
      {With(R"("text":"\udc00\ud800")"), false},
      {With("\"text\":\"a\xff"
            "b\",\"list\":[\"\xc3\"]"),
       false},
      {With("\"text\":\"Zo\xc3\xab\""), true},
      {With("\"text\":\"a\x01\""), false},
      // Malformed text.
      {With(R"("text":"a",)"), false},
      {R"({"shape":{"_type":"Circle"}})"
       "x",
       false},
      {R"({"shape":{"_type":"Circle"})", false},
      {"", false},
      {"[]", false},
      {"null", true},
      // Nesting: up to the cap is read, past it the tree path refuses.
      {With(R"("unknown":)" + std::string(511, '[') + std::string(511, ']')), true},
      {With(R"("unknown":)" + std::string(512, '[') + std::string(512, ']')), false},
      // One-of by discriminator: the key anywhere, values of the table, a
      // value not in it, a key given twice, a value that is not text.
      {R"({"shape":{"radius":2,"_type":"round"}})", true},
      {R"({"shape":{"side":2,"_type":"square","when":"2024-01-01T00:00:00Z"}})", true},
      {R"({"shape":{"_type":"hexagon","n":6,"v":[1.5,{"a":null}]}})", true},
      {R"({"shape":{"_type":5,"n":6}})", true},
      {R"({"shape":{"n":6}})", true},
      {R"({"shape":{"_type":"Circle","radius":"big"}})", false},
      {R"({"shape":{"_type":"Circle","_type":"Square"}})", false},
      {R"({"shape":{"_TYPE":"Square","radius":1}})", true},
      // The first discriminator that selects a variant settles the reading
      // unless one follows; one after a value that selects nothing is
      // looked for to the end.
      {R"({"shape":{"_type":"round","radius":1,"extra":{"a":[1]},"_type":"square"}})", false},
      {R"({"shape":{"_type":"round","radius":1,"_type":5}})", false},
      {R"({"shape":{"_type":"hexagon","n":6,"_type":"circle"}})", false},
      {R"({"shape":{"_type":5,"radius":1,"_type":"round"}})", false},
      {R"({"shape":{"_type":"round","_TYPE":"square","radius":1}})", true},
      {R"({"shape":{"radius":2,"x":{"_type":"square","v":[{"_type":"x"}]},"_type":"round"}})",
       true},
      {R"({"shape":{"_type":"ro\u0075nd","radius":2}})", true},
      {R"({"shape":{"_type":null,"radius":1}})", true},
      {R"({"shape":{"_type":["round"],"radius":1}})", true},
      {R"({"shape":{"_type":{"_type":"round"},"radius":1}})", true},
      {R"({"shape":{"_type":true}})", true},
      {R"({"shape":{"_type":"round","radius":1,"radius":2}})", false},
      {R"({"shape":{"_type":"round","radius":1)", false},
      {R"({"shape":null})", true},
      {R"({"shape":[1]})", false},
      {R"({"shape":"circle"})", false},
      // One-of by trial, read through the parsed value of just that member.
      {With(R"("opt_token":{"label":"a"})"), false},
      {With(R"("opt_token":{"label":"a","colour":"c"})"), false},
      {With(R"("opt_token":5)"), true},
      {With(R"("opt_token":"five")"), true},
      {With(R"("opt_token":true)"), false},
      {With(R"("opt_token":{"label":"a","label":"b","text":"t"})"), false},
  };
  const Kinds fresh;
  Kinds filled;
  ASSERT_TRUE(Unmarshal(kFull, filled));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SamePaths(c.text, fresh), c.direct);
    // Read into a record that already holds values: fields, lists and maps
    // are merged or replaced alike.
    SamePaths(c.text, filled);
  }
}

TEST(DecodeTest, RecordsOnABaseAndServerListings) {
  EXPECT_TRUE(SamePaths<ServerPrivilege>(
      R"({"kind":"k","granted":true,"at":"2024-01-01T00:00:00Z","account":"a","KIND":"K"})"));
  EXPECT_FALSE(SamePaths<ServerPrivilege>(R"({"kind":"k","granted":1})"));
  const std::string server =
      R"({"access_address":"10.0.0.1","alt_names":["srv.internal"],"bastion":"",)"
      R"("canonical_name":"srv.example.com","cloud_provider":"aws",)"
      R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"srv","id":"id-1",)"
      R"("labels":{"env":"prod","team":"payments"},"last_seen":"2026-12-17T21:40:05.25Z",)"
      R"("managed":true,"os":"Ubuntu 22.04","os_type":"linux","services":["ssh"],)"
      R"("ssh_host_keys":["ssh-ed25519 AAAA"],"state":"ACTIVE","instance_details":)"
      R"({"_type":"aws","account_id":"1","networks":[{"addresses":["10.0.0.1"],"mac":"m"}]}})";
  EXPECT_TRUE(SamePaths<ListServersResponse>(R"({"list":[)" + server + "," + server + "]}"));
  EXPECT_TRUE(SamePaths<ListServersResponse>(R"({"list":[]})"));
  EXPECT_FALSE(SamePaths<ListServersResponse>(R"({"list":[)" + server + ",]}"));
  EXPECT_TRUE(
      SamePaths<std::vector<ListServersResponse>>("[" + std::string(R"({"list":null})") + "]"));
}

// n members whose keys no record has: "u0":0,"u1":1,...
std::string UnknownMembers(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "\"u" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out;
}

// Answers of n unknown keys, at the top of a record and inside a free-form
// value, each also with one key given again at the end, which the direct
// path refuses and the tree path reads.
struct ManyKeys {
  std::string record, record_again, any, any_again;
};

ManyKeys ManyKeysAnswers(size_t n) {
  const std::string members = UnknownMembers(n);
  const std::string again = R"(,"u1":"last")";
  return {With(members), With(members + again), With(R"("any":{"x":{)" + members + "}}"),
          With(R"("any":{"x":{)" + members + again + "}}")};
}

TEST(DecodeTest, ManyUnknownKeysReadAndAKeyGivenAgainStillGoesToTheTree) {
  const ManyKeys a = ManyKeysAnswers(40000);
  EXPECT_TRUE(SamePaths<Kinds>(a.record));
  EXPECT_FALSE(SamePaths<Kinds>(a.record_again));
  EXPECT_TRUE(SamePaths<Kinds>(a.any));
  EXPECT_FALSE(SamePaths<Kinds>(a.any_again));
  // The later value wins and moves to the end, as one key among many.
  Kinds v;
  ASSERT_TRUE(Unmarshal(a.any_again, v));
  const jsonw::Value& x = v.GetAny().at("x");
  const auto& members = std::get<jsonw::Value::Object>(x.data());
  ASSERT_EQ(members.size(), 40000u);
  EXPECT_EQ(members.back().key, "u1");
  EXPECT_EQ(std::get<std::string>(members.back().value.data()), "last");
  EXPECT_EQ(members[1].key, "u2");
  // Keys given again, and again, in an object long enough to be indexed.
  ASSERT_TRUE(Unmarshal(
      With(R"("any":{"x":{)" + UnknownMembers(20) + R"(,"u1":"a","u3":"b","u1":"c"}})"), v));
  std::string keys;
  for (const jsonw::Value::Member& m : std::get<jsonw::Value::Object>(v.GetAny().at("x").data())) {
    keys +=
        m.key +
        (m.value.kind() == jsonw::Value::Kind::kString ? "=" + std::get<std::string>(m.value.data())
                                                       : "") +
        " ";
  }
  EXPECT_EQ(keys, "u0 u2 u4 u5 u6 u7 u8 u9 u10 u11 u12 u13 u14 u15 u16 u17 u18 u19 u3=b u1=c ");
}

// Reading time grows with the number of keys, not with its square: sixteen
// times the keys may cost at most 64 times the time (a quadratic step
// would cost 256 times). The quickest of three runs is compared.
// A one-of whose variant is read by a reader that takes a key given twice
// (the later value wins): its first discriminator cannot settle the variant,
// so the text is left to the tree path, which goes by the last one.
struct LooseOneOf {
  std::optional<AnyMap> A;
  std::optional<AnyMap> Unknown;

  static const OneOfDesc& OneOfDescriptor() {
    static constexpr VariantDesc kVariants[] = {
        {"A", &CodecFor<std::optional<AnyMap>>,
         [](void* r) -> void* { return &static_cast<LooseOneOf*>(r)->A; }},
    };
    static constexpr DiscriminatorEntry kTable[] = {{"a", 0}};
    static constexpr OneOfDesc d{
        "LooseOneOf", kVariants, "_type", kTable,
        [](void* r) -> std::optional<AnyMap>* { return &static_cast<LooseOneOf*>(r)->Unknown; }};
    return d;
  }
};

TEST(DecodeTest, OnlyARecordReaderSettlesTheVariantByTheFirstDiscriminator) {
  EXPECT_FALSE(SamePaths<LooseOneOf>(R"({"_type":"a","x":1,"_type":"b"})"));
  // Both members write the same text, so which one holds it is asked.
  LooseOneOf v;
  ASSERT_TRUE(Unmarshal(R"({"_type":"a","x":1,"_type":"b"})", v));
  EXPECT_FALSE(v.A);
  EXPECT_TRUE(v.Unknown);
  EXPECT_FALSE(SamePaths<LooseOneOf>(R"({"_type":"a","x":1})"));
  EXPECT_TRUE(SamePaths<LooseOneOf>(R"({"_type":"b","x":1})"));
  EXPECT_TRUE(SamePaths<LooseOneOf>("null"));
}

}  // namespace
}  // namespace apiclient
