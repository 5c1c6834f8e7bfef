#include "sshutils/conf/expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshutils/conf/parser.h"
#include "sshutils/conf/users.h"
#include "testing/testing.h"

namespace sshutils::conf {
namespace {

using ::testing::ElementsAre;

ExpandCtx Known() {
  ExpandCtx c;
  c.LocalUser = "me";
  c.FQDN = "box.example.org";
  c.RemoteHostname = "db1";
  return c;
}

TEST(PercentExpandTest, Tokens) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%h:%p", "db1:22"},
      {"%r@%n", "me@db1"},  // remote user and original name default to local user and %h
      {"%u %l %L", "me box.example.org box"},
      {"100%%", "100%"},
      {"%%h", "%h"},
      {"%x%", "%x"},
      {"a%", "a"},
      {"%", ""},
      {"\xff%h\xc3",
       "\xef\xbf\xbd"
       "db1\xef\xbf\xbd"},
      {"caf\xc3\xa9-%h", "caf\xc3\xa9-db1"},
  };
  for (const auto& c : cases) {
    ExpandCtx info = Known();
    EXPECT_EQ(PercentExpand(c.in, info), c.want) << c.in;
  }
}

TEST(PercentExpandTest, ConnectionHashIsSha1OfHostsPortAndUser) {
  ExpandCtx info = Known();
  info.RemoteUser = "bob";
  info.DestPort = "2200";
  // SHA-1 of "box.example.orgdb12200bob".
  EXPECT_EQ(PercentExpand("%C", info), simpleHash("box.example.orgdb12200bob"));
  EXPECT_EQ(simpleHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ExpandCtx again = info;
  EXPECT_EQ(PercentExpand("%C", again), PercentExpand("%C", info));
}

TEST(ExpandCtxTest, SystemValuesAreFilledOnFirstUse) {
  ExpandCtx info;
  const auto me = detail::CurrentUserEntry();
  ASSERT_TRUE(me);
  EXPECT_EQ(info.GetRemoteUser(), me->name);
  EXPECT_EQ(info.RemoteUser, me->name);  // stored
  EXPECT_FALSE(info.GetFQDN().empty());
  EXPECT_EQ(info.GetHostname(), detail::ShortHostname(info.FQDN));
  EXPECT_EQ(info.GetDestPort(), "22");
  info.SetRemoteHostname("h");
  EXPECT_EQ(info.GetOrigHostname(), "h");
  info.SetRemoteHostname("other");
  EXPECT_EQ(info.GetOrigHostname(), "h");

  EXPECT_EQ(detail::StripLoginDomain("CORP\\alice"), "alice");
  EXPECT_EQ(detail::StripLoginDomain("a\\b\\c"), "b\\c");
  EXPECT_EQ(detail::ShortHostname("host.example.org"), "host");
  EXPECT_EQ(detail::ShortHostname("host"), "host");
  EXPECT_EQ(detail::ShortHostname(".hidden.x"), ".hidden.x");
}

TEST(TildeExpandTest, HomeDirectories) {
  vdktest::TempHome home;
  const std::string h = home.Path().string();
  const auto other = detail::NamedUserEntry("daemon");  // not the user running the tests
  ASSERT_TRUE(other);
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"~/.ssh/id_rsa", h + "/.ssh/id_rsa"},
      {"~", h},
      {"  ~/x", h + "/x"},
      {"\xc2\xa0~/x", h + "/x"},  // Unicode white space
      {"~daemon/x", other->home + "/x"},
      {"~daemon", other->home},
      {"~nosuchuser-vdk/x", "~nosuchuser-vdk/x"},
      {"  ~nosuchuser-vdk", "  ~nosuchuser-vdk"},
      {"x/~/y", "x/~/y"},
      {"  plain", "  plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ExpandCtx info;
    EXPECT_EQ(TildeExpand(c.in, info), c.want) << c.in;
  }
}

TEST(ExpandTest, PathAndCommandSettingsOnly) {
  vdktest::TempHome home;
  const std::string h = home.Path().string();
  auto cfg = ParseStringWithSourceFilename(
      "ControlPath ~/.ssh/cm-%h\nIdentityFile ~/id-%r\nIdentityFile %d~\n"
      "ProxyCommand nc %h %p\nHostName %h.example\nUser %u\nUserKnownHostsFile ~/k %h\n"
      "IdentityAgent %h/x\nLocalCommand ~/%n\n",
      "cfg", false);
  ASSERT_TRUE(cfg);
  Host& b = *(*cfg)[0];
  b.ProxyJump = StringList{"%h"};
  ExpandCtx info;
  info.RemoteHostname = "db1";
  info.RemoteUser = "bob";
  info.OrigHostname = "alias";
  Expand(b, info);
  EXPECT_EQ(b.ControlPath, h + "/.ssh/cm-db1");
  EXPECT_THAT(*b.IdentityFile, ElementsAre(h + "/id-bob", "%d~"));
  EXPECT_THAT(*b.ProxyJump, ElementsAre("%h"));
  EXPECT_EQ(b.ProxyCommand, "nc db1 22");
  EXPECT_EQ(b.HostName, "db1.example");
  EXPECT_EQ(b.User, "%u");
  EXPECT_THAT(*b.UserKnownHostsFile, ElementsAre(h + "/k", "db1"));
  EXPECT_EQ(b.LocalCommand, "~/alias");  // commands get no tilde expansion

  // A "~" that a token produces stays.
  Host t;
  t.IdentityAgent = "%h";
  ExpandCtx tilde_host;
  tilde_host.RemoteHostname = "~";
  Expand(t, tilde_host);
  EXPECT_EQ(t.IdentityAgent, "~");
}

TEST(ExpandTest, WholeConfigHasNoHost) {
  auto cfg = ParseStringWithSourceFilename("ProxyCommand nc %h %p %r\nHost a\n  HostName x%hy\n",
                                           "cfg", false);
  ASSERT_TRUE(cfg);
  Expand(*cfg);
  const std::string me = ExpandCtx{}.GetLocalUser();
  EXPECT_EQ((*cfg)[0]->ProxyCommand, "nc  22 " + me);
  EXPECT_EQ((*cfg)[1]->HostName, "xy");
  EXPECT_EQ(GetShortPathName("/a b/c"), "/a b/c");
}

}  // namespace
}  // namespace sshutils::conf
