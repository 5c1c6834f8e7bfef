#include "sshutils/conf/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "errors/syserr.h"
#include "sshutils/conf/parse_error.h"
#include "testing/testing.h"

namespace sshutils::conf {
namespace {

using ::testing::ElementsAre;

Config MustParse(const std::string& text, bool keep = false) {
  auto cfg = ParseStringWithSourceFilename(text, "cfg", keep);
  EXPECT_TRUE(cfg) << text << ": " << cfg.error().Message();
  return cfg ? *cfg : Config{};
}

std::string ParseFailure(const std::string& text, bool keep = false) {
  auto cfg = ParseStringWithSourceFilename(text, "cfg", keep);
  EXPECT_FALSE(cfg) << text;
  return cfg ? "" : cfg.error().Message();
}

TEST(ParserTest, GlobalBlockAlwaysComesFirst) {
  Config empty = MustParse("");
  ASSERT_EQ(empty.size(), 1u);
  ASSERT_TRUE(empty[0]->Host);
  EXPECT_TRUE(empty[0]->Host->empty());
  EXPECT_FALSE(empty[0]->Match);
  EXPECT_FALSE(empty[0]->Port);
  EXPECT_FALSE(empty[0]->ZZZUnknownOptions);

  Config c = MustParse("User g\nHost a b\n  Port 22\nMatch host \"x\" user y\n  Port 23\n");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]->User, "g");
  EXPECT_THAT(*c[1]->Host, ElementsAre("a", "b"));
  EXPECT_FALSE(c[1]->Match);
  EXPECT_EQ(c[1]->Port, 22);
  EXPECT_FALSE(c[2]->Host);
  EXPECT_THAT(*c[2]->Match, ElementsAre("host", "x", "user", "y"));
  EXPECT_EQ(c[2]->Port, 23);
}

TEST(ParserTest, MatchExecKeepsItsCommandQuoted) {
  Config c = MustParse("Match exec \"test -f /x y\" host y\n");
  EXPECT_THAT(*c[1]->Match, ElementsAre("exec", "\"test -f /x y\"", "host", "y"));
}

TEST(ParserTest, FirstValueWinsAndListsCollect) {
  Config c = MustParse(
      "Port 22\nPort 23\nPort abc\nPort \nUser a\nUser b\n"
      "IdentityFile x\nIdentityFile \"/p q/id\"\nCertificateFile c1\n"
      "SendEnv LANG  LC_*\nSendEnv \"A B\" C\n"
      "LocalForward 1 h:1\nLocalForward 2 h:2\n"
      "Ciphers aes128-ctr,,\"aes256-ctr\"\nCiphers x\n"
      "GlobalKnownHostsFile /a /b\n");
  const Host& h = *c[0];
  EXPECT_EQ(h.Port, 22);
  EXPECT_EQ(h.User, "a");
  EXPECT_THAT(*h.IdentityFile, ElementsAre("x", "/p q/id"));
  EXPECT_THAT(*h.CertificateFile, ElementsAre("c1"));
  EXPECT_THAT(*h.SendEnv, ElementsAre("LANG", "LC_*", "A B", "C"));
  ASSERT_EQ(h.LocalForward->size(), 2u);
  EXPECT_EQ((*h.LocalForward)[1]->String(), "2 h:2");
  EXPECT_THAT(*h.Ciphers, ElementsAre("aes128-ctr", "aes256-ctr"));
  EXPECT_THAT(*h.GlobalKnownHostsFile, ElementsAre("/a", "/b"));
}

TEST(ParserTest, ProxyCommandAndProxyJumpExcludeEachOther) {
  Config a = MustParse("ProxyCommand nc %h %p\nProxyJump j1,j2\n");
  EXPECT_EQ(a[0]->ProxyCommand, "nc %h %p");
  EXPECT_FALSE(a[0]->ProxyJump);
  Config b = MustParse("ProxyJump j1,j2\nProxyCommand nc %h %p\n");
  EXPECT_THAT(*b[0]->ProxyJump, ElementsAre("j1", "j2"));
  EXPECT_FALSE(b[0]->ProxyCommand);
}

TEST(ParserTest, ValueKinds) {
  Config c = MustParse(
      "Compression TRUE\nStrictHostKeyChecking Accept-New\nAddressFamily INET\n"
      "Protocol 2,1\nRekeyLimit 1G 1h\nForwardX11Timeout 1H\nControlPersist 10m\n"
      "DynamicForward [::1]:1080\nIPQoS af21 cs1\nIdentityAgent \"/a b\"\n"
      "HostName \"quoted\"\nConnectTimeout -3\n");
  const Host& h = *c[0];
  EXPECT_EQ(h.Compression, true);
  EXPECT_EQ(h.StrictHostKeyChecking, YesNoAskAlwaysEtc::AcceptNew);
  EXPECT_EQ(h.AddressFamily, "inet");
  EXPECT_THAT(*h.Protocol, ElementsAre(2, 1));
  EXPECT_EQ(h.RekeyLimit->String(), "1G 1h");
  EXPECT_EQ(h.ForwardX11Timeout->Seconds(), 3600);
  EXPECT_EQ(h.ForwardX11Timeout->String(), "1H");
  EXPECT_EQ(h.ControlPersist->Seconds(), 600);
  EXPECT_EQ(h.DynamicForward->String(), "[::1]:1080");
  EXPECT_THAT(*h.IPQoS, ElementsAre("af21", "cs1"));
  EXPECT_EQ(h.IdentityAgent, "/a b");
  EXPECT_EQ(h.HostName, "\"quoted\"");  // plain text keeps its quotes
  EXPECT_EQ(h.ConnectTimeout, -3);
}

TEST(ParserTest, SettingErrorsNameKeywordFileAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Port 2147483648\n", "cfg:1: item (`2147483648') isn't be numeric"},
      {"\nPort  22x\n", "cfg:2: item (`22x') isn't be numeric"},
      {"Port 22 x\n", "cfg:1: item (`22 x') isn't be numeric"},
      {"Compression \"yes\"\n", "Parse Error: 'Compression \"yes\"' (cfg:1)"},
      {"StrictHostKeyChecking ethernet\n", "Parse Error: 'StrictHostKeyChecking ethernet' (cfg:1)"},
      {"AddressFamily ipx\n", "Parse Error: 'AddressFamily ipx' (cfg:1)"},
      {"IPQoS a b c d\n", "Parse Error: 'IPQoS c, d' (cfg:1)"},
      {"Protocol 2, 1\n", "cfg:1: item (` 1') isn't be numeric"},
      {"Port \n", "Parse Error: 'Port ' (cfg:1: Missing value)"},
      {"RekeyLimit 10x\n",
       "Parse Error: 'RekeyLimit 10x' (cfg:1: only numbers and an optional size specifier (k|m|g) "
       "allowed)"},
      {"LocalForward 8080 *:80\n",
       "Parse Error: 'LocalForward 8080 *:80' (cfg:1: Second argument of a Forwarding "
       "specification must include an address)"},
      {"LocalForward 8080\n",
       "Parse Error: 'LocalForward 8080' (cfg:1: Forwarding specification must contain 2 "
       "fields)"},
      {"ControlPersist maybe\n",
       "Parse Error: 'ControlPersist maybe' (cfg:1: ControlPersist must specify a duration: only "
       "numbers and an optional time specifier (s|m|h|d|w) allowed)"},
      {"Host a\nFoo bar\n", "Parse Error: 'Foo' (cfg:2: Invalid option: foo)"},
      {"Port 1\n-\n", "Parse Error: '-' (cfg:2: invalid character in input: -)"},
      {"Port,22\n", "Parse Error: 'Port,' (cfg:1: Invalid input: Port,)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFailure(c.text), c.want) << c.text;
}

TEST(ParserTest, RepeatedKeywordIsNotReadAgain) {
  // Also a repeated keyword without a value on the last line ends the parse
  // normally.
  Config c = MustParse("Port 22\nPort abc\nPort \nCompression no\nCompression maybe\nPort ");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]->Port, 22);
  EXPECT_EQ(c[0]->Compression, false);
}

TEST(ParserTest, UnknownOptions) {
  // Kept: stored by keyword as written, the last line wins.
  Config kept = MustParse("Foo bar\nHost a\n  Foo  x  \n  Foo y\n  Port,22\n", true);
  EXPECT_EQ(kept[0]->ZZZUnknownOptions->at("Foo"), "bar");
  EXPECT_EQ(kept[1]->ZZZUnknownOptions->at("Foo"), "y");
  EXPECT_EQ(kept[1]->ZZZUnknownOptions->at("Port,"), "Port,22");

  // IgnoreUnknown covers later blocks, and only lines after it.
  Config ignored = MustParse("IgnoreUnknown Foo* bar\nHost a\n  foobar 1\n  BAR 2\n");
  EXPECT_THAT(*ignored[0]->IgnoreUnknown, ElementsAre("Foo*", "bar"));
  EXPECT_EQ(ParseFailure("foobar 1\nIgnoreUnknown Foo*\n"),
            "Parse Error: 'foobar' (cfg:1: Invalid option: foobar)");

  // A fault that ends the scan is reported as itself, whatever the patterns.
  EXPECT_EQ(ParseFailure("IgnoreUnknown *\n-\n"),
            "Parse Error: '-' (cfg:2: invalid character in input: -)");
  EXPECT_EQ(ParseFailure("Foo 1\n-\n", true),
            "Parse Error: '-' (cfg:2: invalid character in input: -)");
  EXPECT_EQ(ParseFailure("IgnoreUnknown *\nInclude \n"),
            "Parse Error: '' (cfg:2: Include must be followed by a filename or glob)");
}

// A value the scanner could not read after an unknown keyword gives its
// reason whether the keyword is kept or passed over.
TEST(ParserTest, AnUnreadableValueOfAnUnknownKeywordSaysWhy) {
  struct Case {
    const char* text;
    bool keep;
    const char* want;
  };
  for (const Case& tc : {
           Case{"Host a\nFoo \n", true, "Parse Error: 'Foo' (cfg:2: Missing value)"},
           Case{"Foo =\n", true, "Parse Error: 'Foo' (cfg:1: Missing value)"},
           Case{"IgnoreUnknown foo\nFoo \n", false, "Parse Error: '' (cfg:2: Missing value)"},
       }) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseFailure(tc.text, tc.keep), tc.want);
  }
}

TEST(ParserTest, KeywordAndValueSeparatedByEquals) {
  Config c = MustParse("Port = 22\nUser= bob\nHostName\t=h\nHost = a b\nProxyCommand=nc %h %p\n");
  EXPECT_EQ(c[0]->Port, 22);
  EXPECT_EQ(c[0]->User, "bob");
  EXPECT_EQ(c[0]->HostName, "h");
  EXPECT_THAT(*c[1]->Host, ElementsAre("a", "b"));
  EXPECT_EQ(c[1]->ProxyCommand, "nc %h %p");
}

TEST(ParserTest, IncludedBlocksStandWhereTheIncludeLineStands) {
  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "inc", "User inc\nHost b\n  Port 2\n");
  const std::string top = (dir.Path() / "config").string();
  vdktest::WriteFile(top, "Host a\n  Include inc\n  HostName after\nHost c\n");
  auto cfg = ParseSSHConfig(top, false);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->size(), 4u);
  EXPECT_EQ((*cfg)[1]->User, "inc");
  EXPECT_THAT(*(*cfg)[2]->Host, ElementsAre("b"));
  EXPECT_EQ((*cfg)[2]->Port, 2);
  EXPECT_EQ((*cfg)[2]->HostName, "after");
  EXPECT_THAT(*(*cfg)[3]->Host, ElementsAre("c"));
}

TEST(ParserTest, SelfIncludingFileFailsCleanly) {
  vdktest::TempDir dir;
  const std::string top = (dir.Path() / "config").string();
  vdktest::WriteFile(top, "Port 1\nInclude config\n");
  auto cfg = ParseSSHConfig(top, false);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), ::testing::HasSubstr("Include nested too deeply"));
  EXPECT_THAT(cfg.error().Message(), ::testing::HasSubstr(top + ":2:"));
}

TEST(ParserTest, MissingFileIsTold) {
  vdktest::TempDir dir;
  auto cfg = ParseSSHConfig((dir.Path() / "none").string(), true);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(errors::IsErrno(cfg.error(), ENOENT));
}

// Every truncation of a config either parses or fails with an error value.
TEST(ParserTest, EveryTruncationParsesOrFails) {
  const std::string text =
      "IgnoreUnknown x*\nHost a \"b\"\n  Port=22 # c\n  xy 1\nMatch exec \"x y\" host z\n"
      "\tUser u\r\n  RekeyLimit 1G 1h\n  LocalForward 1 h:2\n  SendEnv A \"B C\"\n";
  for (size_t n = 0; n <= text.size(); ++n) {
    for (bool keep : {false, true}) {
      auto cfg = ParseStringWithSourceFilename(text.substr(0, n), "cfg", keep);
      if (cfg) {
        EXPECT_FALSE(cfg->empty());
      }
    }
  }
}

}  // namespace
}  // namespace sshutils::conf
