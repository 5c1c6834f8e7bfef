#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/settings.h"

namespace settings {
namespace {

struct SSHSection {
  String PortForwardMethod;
  Bool Enable;
  Int64 Timeout;
  StringSlice Keys;
  String Screensize;
  void Bind(Binder& b) {
    b.Key("port_forward_method", PortForwardMethod);
    b.Key("enable", Enable);
    b.Key("timeout_seconds", Timeout);
    b.Key("keys", Keys);
    b.Key("screensize", Screensize);
    b.Key("", Screensize);  // no name: not bound
  }
};

// A typed value that takes no value, only its place.
struct PlaceOnly : SourceSetter {
  SourcePos Pos;
  void SetSource(SourcePos p) override { Pos = std::move(p); }
};

struct PlainSection {
  bool B = false;
  int64_t I = 0;
  double F = 0;
  std::string S;
  std::unique_ptr<int64_t> P;
  int32_t Narrow = 0;
  PlaceOnly Place;
  void Bind(Binder& b) {
    b.Key("b", B);
    b.Key("i", I);
    b.Key("f", F);
    b.Key("s", S);
    b.Key("p", P);
    b.Key("narrow", Narrow);
    b.Key("place", Place);
  }
};

struct Root {
  SSHSection SSH;
  PlainSection Plain;
  Int64 Top;
  void Bind(Binder& b) {
    b.Section("ssh", SSH);
    b.Section("plain", Plain);
    b.Key("top", Top);
  }
};

errors::Status Decode(Root& r, std::string_view text) {
  return SettingsCodec::New().Decode(&r, "vdk.conf", text);
}

std::string DecodeError(std::string_view text) {
  Root r;
  auto st = Decode(r, text);
  return st ? "" : st.error().Message();
}

TEST(DecodeTest, ValuesAndPlaces) {
  Root r;
  ASSERT_TRUE(Decode(r,
                     "# c\nsection \"ssh\" {\n  port_forward_method = \"netcat\"\n"
                     "  enable = \"T\"\n  timeout_seconds = 010\n  keys = []\n"
                     "  screensize = 1024\n}\ntop = 0x10\nwhen \"darwin\" { x = [1, {}] }"));
  EXPECT_EQ(r.SSH.PortForwardMethod.Value(), "netcat");
  EXPECT_TRUE(r.SSH.PortForwardMethod.IsSet());
  EXPECT_EQ(r.SSH.PortForwardMethod.Source(), (SourcePos{"", 44, 3, 25}));
  EXPECT_TRUE(r.SSH.Enable.Value());
  EXPECT_EQ(r.SSH.Timeout.Value(), 8);
  ASSERT_TRUE(r.SSH.Keys.Value().has_value());
  EXPECT_TRUE(r.SSH.Keys.Value()->empty());
  EXPECT_TRUE(r.SSH.Keys.IsSet());
  EXPECT_EQ(r.SSH.Screensize.Value(), "1024");
  EXPECT_EQ(r.Top.Value(), 16);

  Root fresh;
  ASSERT_TRUE(Decode(fresh, "# only a comment\n\nsection \"ssh\" {}\nsection ssh {\n}"));
  EXPECT_FALSE(fresh.SSH.Enable.IsSet());
  EXPECT_EQ(fresh.SSH.Enable.Source().Line, 0);
  EXPECT_FALSE(fresh.SSH.Keys.Value().has_value());
}

TEST(DecodeTest, LaterBlocksWinAndQuotedNamesMatch) {
  Root r;
  ASSERT_TRUE(
      Decode(r, "section ssh { \"enable\" = true }\nsection \"ssh\" {\n  enable = false\n}"));
  EXPECT_FALSE(r.SSH.Enable.Value());
  EXPECT_EQ(r.SSH.Enable.Source().Line, 3);
}

TEST(DecodeTest, PlainFieldsAndReferences) {
  Root r;
  ASSERT_TRUE(Decode(r,
                     "section plain {\n  b = \"false\"\n  i = -5\n  f = 2.5\n  s = \"x\"\n"
                     "  p = 7\n  place = [1]\n}"));
  EXPECT_FALSE(r.Plain.B);
  EXPECT_EQ(r.Plain.I, -5);
  EXPECT_EQ(r.Plain.F, 2.5);
  EXPECT_EQ(r.Plain.S, "x");
  ASSERT_NE(r.Plain.P, nullptr);
  EXPECT_EQ(*r.Plain.P, 7);
  EXPECT_EQ(r.Plain.Place.Pos.Line, 7);
  // A failed decode leaves the reference as it was.
  EXPECT_NE(Decode(r, "section plain { p = \"x\" }").error().Message().find("invalid syntax"),
            std::string::npos);
  EXPECT_EQ(*r.Plain.P, 7);
}

TEST(DecodeTest, ErrorsNameTheFileAndPlace) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\nsection foo {}", "At vdk.conf:2:9: unknown section: foo"},
      {"when = 1", "At vdk.conf:1:1: unknown key: when"},
      {"\"section\" \"ssh\" {}",
       "At vdk.conf:1:1: unkown section type '\"section\"' expected 'section' or 'when'"},
      {"a b c {}",
       "At vdk.conf:1:1: invalid config: expected: section, when, or top level key: "
       "item{keys: [a b c], value: object{}}"},
      {"section ssh { a b { } }", "At vdk.conf:1:15: expected flat keys under section ssh"},
      {"section ssh { nope = 1 }", "At vdk.conf:1:15: unknown key: ssh.nope"},
      {"section ssh { enable { x = 1 } }", "At vdk.conf:1:22: enable: unknown type object"},
      {"section ssh { enable = 1 }", "At vdk.conf:1:24: enable: unknown type literal"},
      {"section ssh { enable = \"yes\" }", "parsing \"yes\": invalid syntax"},
      {"section ssh { timeout_seconds = 30.0 }",
       "At vdk.conf:1:33: timeout_seconds: unknown type literal"},
      {"section ssh { timeout_seconds = \"30x\" }", "parsing \"30x\": invalid syntax"},
      {"section ssh { screensize = true }",
       "At vdk.conf:1:28: screensize: unknown type for string literal"},
      {"section ssh { keys = \"a\" }",
       "At vdk.conf:1:22: keys: unknown type for string slice literal"},
      {"section ssh { keys = [\"a\", 1] }",
       "At vdk.conf:1:22: keys[1]: unknown entry type for string slice literal"},
      {"section ssh { keys = [[\"a\"]] }",
       "At vdk.conf:1:22: keys[0]: unknown entry for string slice list"},
      {"section plain { narrow = 1 }",
       "At vdk.conf:1:26: narrow: unknown kind to decode into: int32"},
      {"section plain { f = 3 }", "At vdk.conf:1:21: f: unknown type literal"},
      {"{\"section\": {\"ssh\": {}}}",
       "At vdk.conf:1:2: unkown section type '\"section\"' expected 'section' or 'when'"},
      {"a = ", "At vdk.conf:1:5: expected: a value got: EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.text), c.want) << c.text;
  EXPECT_EQ(DecodeError("{}"), "");
  EXPECT_EQ(SettingsCodec::New().Decode<Root>(nullptr, "f", "").error().Message(),
            "out must be a pointer");
}

TEST(DecodeTest, FailedValueStaysUnsetAndEarlierValuesStay) {
  Root r;
  EXPECT_FALSE(Decode(r, "section ssh {\n  enable = true\n  timeout_seconds = 30.0\n}"));
  EXPECT_TRUE(r.SSH.Enable.Value());
  EXPECT_FALSE(r.SSH.Timeout.IsSet());
}

TEST(DecodeTest, GetFindsTheFieldAndItsPlace) {
  Root r;
  ASSERT_TRUE(Decode(r, "section ssh {\n\n\n  enable      = true\n}"));
  r.SSH.Screensize.SetValue("1024x768");
  const SettingsCodec c = SettingsCodec::New();
  auto g = c.Get(&r, "ssh", "enable");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Field.As<Bool>(), &r.SSH.Enable);
  EXPECT_EQ(g->Pos.Line, 4);
  EXPECT_EQ(g->Pos.Column, 17);
  EXPECT_EQ(c.Get(&r, "ssh", "screensize")->Pos.Line, 0);
  EXPECT_EQ(c.Get(&r, "ssh", "nope").error().Message(), "unknown key: nope in section ssh");
  EXPECT_EQ(c.Get(&r, "nope", "x").error().Message(), "unknown section: nope");
  EXPECT_EQ(c.Get<Root>(nullptr, "ssh", "x").error().Message(), "out must be a pointer");
}

TEST(DecodeTest, SetByValueKind) {
  Root r;
  ASSERT_TRUE(Decode(r, "section ssh {\n  enable = false\n}"));
  const SettingsCodec c = SettingsCodec::New();
  struct Case {
    std::string key;
    Value v;
    std::string want_error;
  } cases[] = {
      {"enable", std::string("True"), "key: enable.ssh failed to set bool from string: 'True'"},
      {"enable", std::string("true"), ""},
      {"keys", std::string("[\"a\", 1]"), "'ssh.keys' must be a list of strings"},
      {"keys", std::string("{}"), "'ssh.keys' must be a list of strings"},
      {"keys", std::string("null"), ""},
      {"timeout_seconds", std::string("5"), "key: timeout_seconds.ssh failed to set from string"},
      {"timeout_seconds", int32_t{5}, ""},
      {"timeout_seconds", 2.5,
       "unknown key: timeout_seconds.ssh is settings.Int64, not known type, failed to set to from "
       "'5'"},
      {"port_forward_method", true,
       "unknown key: port_forward_method.ssh is settings.String, not known type, failed to set to "
       "from ''"},
  };
  for (const Case& k : cases) {
    auto st = c.Set(&r, "ssh", k.key, k.v);
    EXPECT_EQ(st ? "" : st.error().Message(), k.want_error) << k.key << " " << GoString(k.v);
  }
  EXPECT_TRUE(r.SSH.Enable.Value());
  EXPECT_EQ(r.SSH.Enable.Source().Line, 2);  // the place stays
  EXPECT_TRUE(r.SSH.Keys.IsSet());
  EXPECT_FALSE(r.SSH.Keys.Value().has_value());
  EXPECT_EQ(r.SSH.Timeout.Value(), 5);
  ASSERT_TRUE(c.Set(&r, "ssh", "keys", std::string("[\"a\",\"b\"]")));
  EXPECT_EQ(r.SSH.Keys.Value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Set(&r, "ssh", "nope", true).error().Message(), "unknown key: nope in section ssh");
}

TEST(DecodeTest, DuplicateGivesListsStorageOfTheirOwn) {
  StringSlice s;
  StringSlice copy = s.Duplicate();
  ASSERT_TRUE(copy.Value().has_value());  // an absent list becomes an empty one
  s.SetValue(std::vector<std::string>{"a"});
  copy = s.Duplicate();
  s.SetValue(std::vector<std::string>{"b"});
  EXPECT_EQ(copy.Value(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(copy.IsSet());
}

TEST(SourcePosTest, TextForms) {
  EXPECT_EQ((SourcePos{"f", 0, 2, 9}).String(), "f:2:9");
  EXPECT_EQ((SourcePos{"", 0, 2, 9}).String(), "2:9");
  EXPECT_EQ((SourcePos{"f", 0, 0, 9}).String(), "f");
  EXPECT_EQ((SourcePos{}).String(), "-");
}

}  // namespace
}  // namespace settings
