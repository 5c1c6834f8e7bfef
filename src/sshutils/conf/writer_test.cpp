#include "sshutils/conf/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshutils/conf/defaults.h"
#include "sshutils/conf/fields.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/validate.h"

namespace sshutils::conf {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<Host> NewBlock(std::vector<std::string> host_words = {}) {
  auto h = std::make_shared<Host>();
  if (!host_words.empty()) h->Host = std::move(host_words);
  return h;
}

// Equal settings; values of the value types and forwarding rules by their
// text form.
template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (requires { a.String(); }) {
    return a.String() == b.String();
  } else {
    return a == b;
  }
}
template <class T>
bool Same(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a && b ? Same(*a, *b) : a == b;
}
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}
template <class T>
bool Same(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b ? Same(*a, *b) : a.has_value() == b.has_value();
}

Config ParseConfig(const std::string& text) {
  auto cfg = ParseStringWithSourceFilename(text, "cfg", true);
  EXPECT_TRUE(cfg) << text << ": " << (cfg ? "" : cfg.error().Message());
  return cfg ? *cfg : Config{};
}

TEST(StringTest, IndentationStartsAtTheFirstHeaderAndNeverResets) {
  auto global = NewBlock();
  global->Port = 22;
  auto ab = NewBlock({"a", "b"});
  ab->User = "x";
  auto headless = NewBlock();
  headless->Port = 1;
  EXPECT_EQ(String({global, ab, headless}), "Port 22\nHost a b\n    User x\n    Port 1\n");
  EXPECT_EQ(String({}), "");
}

TEST(StringTest, FieldKinds) {
  auto h = NewBlock({"h"});
  h->ZZZUnknownOptions = std::map<std::string, std::string>{{"Zeta", "1"}, {"Alpha", "two words"}};
  h->zzzCustomOptions["ServiceAuth"] = std::make_shared<std::any>(std::string("never\nwritten"));
  h->AddressFamily = "inet";
  h->BatchMode = false;
  h->Ciphers = StringList{"aes128-ctr", "aes256-ctr"};
  h->CertificateFile = StringList{};  // empty: nothing
  h->ConnectTimeout = -5;
  h->ForwardX11Timeout = Duration{90'000'000'000, std::nullopt};
  h->IdentityAgent = "/a b/agent";
  h->IdentityFile = StringList{"/a b/id", "\"/q r/id", "/plain"};
  h->LocalForward = ForwardList{std::make_shared<Forward>(), std::make_shared<Forward>()};
  (void)(*h->LocalForward)[0]->Parse("8080 localhost:80");
  (void)(*h->LocalForward)[1]->Parse("/a.sock [::1]:22");
  h->Protocol = std::vector<int>{2, 1};
  h->ProxyCommand = "nc %h %p";
  h->SendEnv = StringList{"LANG", "LC_ALL"};
  h->StrictHostKeyChecking = YesNoAskAlwaysEtc::AcceptNew;
  h->UpdateHostKeys = static_cast<YesNoAskAlwaysEtc>(11);
  h->UserKnownHostsFile = StringList{"/Users/u/Library/Application Support/vdk/kh"};
  h->User = "";
  EXPECT_EQ(String({h}),
            "Host h\n"
            "    Alpha two words\n"
            "    Zeta 1\n"
            "    AddressFamily inet\n"
            "    BatchMode no\n"
            "    Ciphers aes128-ctr,aes256-ctr\n"
            "    ConnectTimeout -5\n"
            "    ForwardX11Timeout 1m30s\n"
            // In quotes, as IdentityFile, for readers that split words.
            "    IdentityAgent \"/a b/agent\"\n"
            "    IdentityFile \"/a b/id\"\n"
            // Its own leading quote survives the reader's taking one away.
            "    IdentityFile \"\"/q r/id\"\n"
            "    IdentityFile /plain\n"
            "    LocalForward 8080 localhost:80\n"
            "    LocalForward /a.sock [::1]:22\n"
            "    Protocol 2,1\n"
            "    ProxyCommand nc %h %p\n"
            "    SendEnv LANG LC_ALL\n"
            "    StrictHostKeyChecking accept-new\n"
            // An empty User writes no line: "User " would not read.
            "    UserKnownHostsFile \"/Users/u/Library/Application Support/vdk/kh\"\n");
}

TEST(StringTest, Headers) {
  auto match = NewBlock();
  match->Match = StringList{"exec", "vdk resolve %h", "host", "a"};
  match->Port = 2;
  auto both = NewBlock({"x"});
  both->Match = StringList{"all"};
  EXPECT_EQ(String({match, both}), "Match exec \"vdk resolve %h\" host a\n    Port 2\nHost x\n");
}

TEST(StringTest, DefaultsWriteEveryDefaultSetting) {
  auto h = NewBlock({"*"});
  PopulateDefaults(*h);
  const std::string text = String({h});
  EXPECT_THAT(text, ::testing::HasSubstr("    Port 22\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    ControlPersist no\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    RequestTTY auto\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    IdentityFile ~/.ssh/id_rsa\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("CanonicalDomains")));
}

// Writing a parsed configuration and reading the text again gives the same
// blocks, whatever way the original was written.
TEST(StringTest, ParsedConfigsSurviveAWriteAndReread) {
  const char* texts[] = {
      "",
      "Port = 2222\nUSER=bob\nHostName\th.example\n",
      "User \"quoted\"\nIdentityAgent \"/a b/agent\"\nIdentityFile \"/p q/id\"\n"
      "IdentityFile ~/.ssh/x\nCertificateFile \"/c d\"\nSendEnv LANG \"LC_ A\"\n"
      "UserKnownHostsFile \"/k h\" /k2\nCiphers aes128-ctr,\"aes 256\"\n",
      "Host a b* !c\n  LocalForward 8080 localhost:80\n  LocalForward /a.sock /b.sock\n"
      "  RemoteForward 9 [::1]:7\n  DynamicForward *:1080\n  RekeyLimit 1G 1h\n"
      "  RekeyLimit 1G NONE\n  ControlPersist Yes\n  ForwardX11Timeout 1H\n",
      "Match exec \"test -f /x y\" host \"a b\" user u\n  StrictHostKeyChecking Accept-New\n"
      "  Protocol 2,1\n  IPQoS af21 cs1\n  ProxyCommand nc %h %p\n"
      "Match all\n  Port 7\nHost x\n  Unknown1 v v\n  unknown2 \"q\"\n",
      "Host y\n  RekeyLimit 512k none\n  ControlPersist 10m\n  Compression yes\n"
      "  CanonicalizeHostname always\n  CanonicalDomains a.com,b.com\n  ProxyJump j1,j2\n",
      // Quotes that are part of the value, empty quoted values, quotes
      // grouping blanks inside a word, a value that begins with "=".
      "IdentityFile \"\"x\"\nIdentityFile \"\"\nCertificateFile x\"\nIdentityAgent \"\"a\"\n"
      "Ciphers \"\"x\",b\nSendEnv a\"b c\"d E \"\"q\"\nGlobalKnownHostsFile =x \"\"\n"
      "UserKnownHostsFile = \"=k\"\nHost = =h\n  User = =u\n",
      // An exec command held as written, quotes and all.
      "Match exec \"t\" host h\n  Port 1\nMatch EXEC \"a b\"c all\n  Port 2\n",
      // Unknown keywords of letters beyond ASCII, and one at the very end
      // with nothing after it (kept with itself as its value).
      "Host u\n  Schl\u00fcssel wert\n  Foo",
  };
  for (const char* text : texts) {
    const Config first = ParseConfig(text);
    const std::string written = String(first);
    const Config second = ParseConfig(written);
    ASSERT_EQ(first.size(), second.size()) << written;
    EXPECT_EQ(String(second), written);
    for (size_t i = 0; i < first.size(); ++i) {
      ForEachFieldPair(*first[i], *second[i],
                       [&](std::string_view name, const auto& a, const auto& b) {
                         EXPECT_TRUE(Same(a, b)) << name << " of block " << i << " in\n" << written;
                       });
      EXPECT_EQ(first[i]->ZZZUnknownOptions, second[i]->ZZZUnknownOptions) << written;
    }
  }
}

TEST(StringTest, AValueWithoutTextWritesNoKeywordAlone) {
  // A keyword with nothing behind it does not read ("Missing value"); a
  // value read without its quotes is written inside them.
  auto h = NewBlock({"a"});
  h->HostName = "";
  h->IdentityAgent = "";
  h->IdentityFile = StringList{""};
  h->RekeyLimit = RekeyLimit{};
  h->ForwardX11Timeout = Duration{};
  const std::string text = String({NewBlock(), h});
  EXPECT_EQ(text, "Host a\n    IdentityAgent \"\"\n    IdentityFile \"\"\n");
  const Config back = ParseConfig(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1]->IdentityAgent, "");
  EXPECT_THAT(*back[1]->IdentityFile, ElementsAre(""));
}

TEST(ValidateTest, AnUnknownOptionThatIsNoKeywordIsRefused) {
  // It could not be written as a keyword: the reader would take the whole
  // line for its value.
  auto h = std::make_shared<Host>();
  h->ZZZUnknownOptions = std::map<std::string, std::string>{{"host%", "v"}};
  auto st = Validate({h});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ssh_config option \"host%\" is not a keyword");
  h->ZZZUnknownOptions = std::map<std::string, std::string>{{"Unknown1", "v"}};
  EXPECT_TRUE(Validate({h}));
}

TEST(ValidateTest, ReadSettingsTheWriterCannotGiveBackAreRefused) {
  // Each read as the reader reads a user's file; written out, it would read
  // back as another setting or take the lines after it.
  struct Case {
    const char* text;
    const char* message;  // "" when it passes
  } cases[] = {
      // A setting's keyword as the last word of a file is kept as an unknown
      // option; "batchmode batchmode" would read as BatchMode.
      {"batchmode", "ssh_config option \"batchmode\" is the keyword of a setting"},
      {"IdIdentityFile x\nIdentityFile",
       "ssh_config option \"IdentityFile\" is the keyword of a setting"},
      {"Host a\n  Port 1\n  include", "ssh_config option \"include\" is the keyword of a setting"},
      {"Match all\n  MATCH", "ssh_config option \"MATCH\" is the keyword of a setting"},
      {"Host a\n  IdentiIdentityFile x\n  Foo", ""},
      // The reader's keywords are letters and digits of any script.
      {"Host a\n  Schl\u00fcssel wert", ""},
      // An exec command whose quote the file never closes.
      {"Match exec \"test -f /x", "ssh_config value for Match leaves a double quote open"},
      {"Match host a exec \"t\" user \"u v", ""},
      {"Host h\nMatch exec \"test -f /x\"", ""},
  };
  for (const auto& c : cases) {
    const Config cfg = ParseConfig(c.text);
    auto st = Validate(cfg);
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << c.text << ": " << st.error().Message();
      EXPECT_EQ(String(ParseConfig(String(cfg))), String(cfg)) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Message(), c.message) << c.text;
    }
  }
  // A command built in code is written in quotes, which close.
  auto h = std::make_shared<Host>();
  h->Match = StringList{"exec", "vdk resolve %h", "host", "a b"};
  EXPECT_TRUE(Validate({h}));
  // Behind Host words, Match words are not written.
  h->Host = StringList{"x"};
  h->Match = StringList{"exec", "\"open"};
  EXPECT_TRUE(Validate({h}));
}

TEST(ValidateTest, LineBreaksAreRefusedUnderTheSettingsName) {
  struct Case {
    std::function<void(Host&)> set;
    const char* name;  // "" when it passes
  } cases[] = {
      {[](Host& h) { h.ProxyCommand = "nc %h\nHost evil"; }, "ProxyCommand"},
      {[](Host& h) { h.ProxyCommand = "nc %h\r"; }, "ProxyCommand"},
      {[](Host& h) {
         h.IdentityFile = StringList{"ok", "bad\n"};
       },
       "IdentityFile"},
      {[](Host& h) {
         h.ZZZUnknownOptions = std::map<std::string, std::string>{{"K", "v\n"}};
       },
       "K"},
      {[](Host& h) {
         h.ZZZUnknownOptions = std::map<std::string, std::string>{{"K\n", "v"}};
       },
       "unknown option key"},
      {[](Host& h) { h.Host = StringList{"a\nb"}; }, "Host"},
      {[](Host& h) {
         h.Match = StringList{"exec", "x\ry"};
       },
       "Match"},
      {[](Host& h) {
         h.LocalForward = ForwardList{
             std::make_shared<Forward>(Forward{HostPort{"a", 1, false}, HostPort{"b\nc", 2}})};
       },
       "LocalForward"},
      {[](Host& h) {
         h.RemoteForward = ForwardList{std::make_shared<Forward>(
             Forward{UnixSocketForwardPart{"/s\n"}, HostPort{"b", 2, false}})};
       },
       "RemoteForward"},
      {[](Host& h) {
         h.ControlPersist = ControlPersist{Duration{1, "1\n"}};
       },
       "ControlPersist"},
      {[](Host& h) {
         h.zzzCustomOptions["x"] = std::make_shared<std::any>(std::string("a\nb"));
         h.Port = 22;
         h.LocalForward = ForwardList{nullptr};
       },
       ""},
      {[](Host&) {}, ""},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<Host>();
    c.set(*h);
    auto st = Validate({std::make_shared<Host>(), nullptr, h});
    if (*c.name == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(),
                std::string("ssh_config value for ") + c.name + " contains a line break");
    }
  }
  EXPECT_TRUE(Validate({}));
}

TEST(FilterOutTest, NoNamesCopiesEveryBlock) {
  Config cfg = ParseConfig("Port 1\nHost a\n  User u\n  IdentityFile /x\n");
  auto copy = FilterOut(cfg, {}, [](std::string_view) -> bool {
    ADD_FAILURE() << "the test is not asked";
    return true;
  });
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), 2u);
  (*copy)[1]->User = "changed";
  (*copy)[1]->IdentityFile->push_back("/y");
  (*copy)[1]->Host = StringList{"*"};
  EXPECT_EQ(cfg[1]->User, "u");
  EXPECT_THAT(*cfg[1]->IdentityFile, ElementsAre("/x"));
  EXPECT_THAT(*cfg[1]->Host, ElementsAre("a"));
}

TEST(FilterOutTest, SelectedValuesGo) {
  auto select = [](std::initializer_list<std::string_view> values) {
    std::vector<std::string> v(values.begin(), values.end());
    return [v](std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); };
  };
  Config cfg = ParseConfig(
      "User g\nHost a b\n  User x\n  IdentityFile /k1\n  IdentityFile /k2\n  Port 2\n"
      "Host b\n  User y\n"
      "Match host b exec \"t\" all\n  User z\n"
      "Match all\n"
      "Match canonical all\n"
      "Match final\n"
      "Match host\n");
  auto out = FilterOut(cfg, {"Host", "User", "IdentityFile", "Match", "Port"},
                       select({"b", "x", "/k1", "g", "all", "22"}));
  ASSERT_TRUE(out) << out.error().Message();
  // Global block: its User goes, the block stays. Host a b: keeps "a".
  // Host b: left out. The first Match block keeps only its exec pair; "Match
  // all" is left out; "canonical all" keeps "canonical"; "final" stays; a
  // criterion without its argument goes, and its block with it.
  ASSERT_EQ(out->size(), 5u);
  EXPECT_FALSE((*out)[0]->User);
  EXPECT_THAT(*(*out)[1]->Host, ElementsAre("a"));
  EXPECT_FALSE((*out)[1]->User);
  EXPECT_THAT(*(*out)[1]->IdentityFile, ElementsAre("/k2"));
  EXPECT_EQ((*out)[1]->Port, 2);
  EXPECT_THAT(*(*out)[2]->Match, ElementsAre("exec", "\"t\""));
  EXPECT_EQ((*out)[2]->User, "z");
  EXPECT_THAT(*(*out)[3]->Match, ElementsAre("canonical"));
  EXPECT_THAT(*(*out)[4]->Match, ElementsAre("final"));

  auto none = FilterOut(cfg, {"Match", "Host"}, select({}));
  ASSERT_TRUE(none);
  EXPECT_THAT(*(*none)[5]->Match, ElementsAre("canonical", "all"));

  auto all = FilterOut(cfg, {"IdentityFile"}, select({"/k1", "/k2"}));
  EXPECT_FALSE((*all)[1]->IdentityFile);
}

TEST(FilterOutTest, UnknownFieldName) {
  Config cfg = ParseConfig("Host a\n");
  auto out = FilterOut(cfg, {"User", "user"}, [](std::string_view) { return false; });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "Invalid field: user");
  EXPECT_TRUE(errors::As<InvalidFieldError>(out.error()));
  EXPECT_TRUE(FilterOut({}, {"nope"}, [](std::string_view) { return false; }));
}

}  // namespace
}  // namespace sshutils::conf
