#include "sshutils/conf/evaluate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "slog/capture.h"
#include "sshutils/conf/parser.h"
#include "testing/testing.h"

namespace sshutils::conf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers from tables and records every question.
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::string> cnames;  // absent: the look-up fails
  std::map<std::string, std::vector<std::string>> hosts;
  std::vector<std::string> asked;  // "cname X" and "host X" in order

  errors::Result<std::string> LookupCNAME(const std::string& name) override {
    asked.push_back("cname " + name);
    auto it = cnames.find(name);
    if (it == cnames.end()) return errors::Fail(errors::New("no such host"));
    return it->second;
  }
  errors::Result<std::vector<std::string>> LookupHost(const std::string& name) override {
    asked.push_back("host " + name);
    auto it = hosts.find(name);
    if (it == hosts.end()) return errors::Fail(errors::New("no such host"));
    return it->second;
  }
};

Config Parse(const std::string& text) {
  auto cfg = ParseStringWithSourceFilename(text, "cfg", false);
  EXPECT_TRUE(cfg) << text << ": " << (cfg ? "" : cfg.error().Message());
  return cfg ? *cfg : Config{};
}

Host Eval(const std::string& text, const std::string& name, Resolver& resolver) {
  Config out = GetConfigForHost(ctx::Background(), Parse(text), name, resolver);
  EXPECT_EQ(out.size(), 1u);
  return *out[0];
}

Host Eval(const std::string& text, const std::string& name) {
  FakeResolver none;
  return Eval(text, name, none);
}

std::string LocalUser() { return ExpandCtx{}.GetLocalUser(); }

TEST(GetConfigForHostTest, WhichBlocksApply) {
  struct Case {
    const char* config;
    const char* host;
    std::optional<int> port;
  } cases[] = {
      {"Port 1\nHost other\n  Port 2\n", "x", 1},  // lines before any Host apply always
      {"Host other\n  Port 2\nHost *\n  Port 3\n", "x", 3},
      {"Host web db\n  Port 4\n", "web", 4},
      {"Host web db\n  Port 4\n", "db", 4},
      {"Host web db\n  Port 4\n", "dbx", std::nullopt},
      {"Host *.example.com !bastion.example.com\n  Port 5\n", "a.example.com", 5},
      {"Host *.example.com !bastion.example.com\n  Port 5\n", "bastion.example.com", std::nullopt},
      {"Host !a\n  Port 6\n", "b", std::nullopt},
      {"Host WEB*\n  Port 7\n", "web1", 7},
      {"Host web*\n  Port 7\n", "WEB1", 7},
      {"Host a\n  Port 8\nHost *\n  Port 9\n", "a", 8},  // the earlier block wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(c.config, c.host).Port, c.port) << c.config << " for " << c.host;
  }

  // A configuration starting with a Host line: its first block is matched
  // like any other.
  Config cfg{std::make_shared<Host>(), std::make_shared<Host>()};
  cfg[0]->Host = StringList{"a"};
  cfg[0]->Port = 1;
  cfg[1]->Host = StringList{"*"};
  cfg[1]->User = "u";
  Host b = *GetConfigForHost(ctx::Background(), cfg, "b")[0];
  EXPECT_FALSE(b.Port);
  EXPECT_EQ(b.User, "u");
  EXPECT_THAT(*b.Host, ElementsAre("b"));
  EXPECT_THAT(*GetConfigForHost(ctx::Background(), cfg, "MiXed")[0]->Host, ElementsAre("MiXed"));
}

TEST(GetConfigForHostTest, MatchCriteria) {
  const std::string me = LocalUser();
  struct Case {
    std::string match;
    const char* host;
    bool applies;
  } cases[] = {
      {"all", "x", true},
      {"final", "x", true},
      {"host x,y", "y", true},
      {"host X*", "xa", true},
      {"host x", "z", false},
      {"host x !host y", "x", true},
      {"!host web*", "db", true},  // a negated criterion negates
      {"!host web*", "web1", false},
      {"originalhost a*", "ab", true},
      {"localuser " + me, "x", true},
      {"localuser nobody-vdk", "x", false},
      {"user " + me, "x", true},  // no exec stored a User: the local user
      {"host x user nobody-vdk", "x", false},
      {"unknownword anything host x", "x", true},
      {"host", "x", false},  // an argument missing: the block does not apply
      {"canonical host x", "x", false},
      {"canonical all", "x", false},
  };
  for (const auto& c : cases) {
    Host h = Eval("User configured\nMatch " + c.match + "\n  Port 1\n", c.host);
    EXPECT_EQ(h.Port.has_value(), c.applies) << "Match " << c.match << " for " << c.host;
  }
}

TEST(GetConfigForHostTest, UserCriterionSeesTheConfiguredUserOnlyAfterExec) {
  const char* text =
      "User configured\n"
      "Match user configured\n  Port 1\n"
      "Match exec true\n  Compression yes\n"
      "Match user configured\n  ForwardAgent yes\n";
  Host h = Eval(text, "x");
  EXPECT_FALSE(h.Port);
  EXPECT_EQ(h.Compression, true);
  EXPECT_EQ(h.ForwardAgent, true);
}

TEST(GetConfigForHostTest, ExecRunsEveryCommandWithoutAShell) {
  vdktest::StubPath stubs;
  auto& probe = stubs.Add("probe", vdktest::CannedStub());
  auto& odd = stubs.Add("%h", vdktest::CannedStub());
  stubs.Add("fails", vdktest::CannedStub().WithExitCode(3));

  Host both = Eval("Match exec \"probe %h %p;x\",\"%h 'a b' \\\"q r\\\"\"\n  Port 1\n", "web");
  EXPECT_EQ(both.Port, 1);
  EXPECT_THAT(probe.Calls(), ElementsAre(ElementsAre("probe", "web", "22;x")));
  EXPECT_THAT(odd.Calls(), ElementsAre(ElementsAre("%h", "'a", "b'", "q r")));

  EXPECT_FALSE(Eval("Match exec \"probe\",\"fails\"\n  Port 1\n", "web").Port);
  EXPECT_FALSE(Eval("Match exec no-such-program-vdk\n  Port 1\n", "web").Port);
  EXPECT_EQ(Eval("Match !exec fails\n  Port 1\n", "web").Port, 1);
}

TEST(GetConfigForHostTest, ExecFailuresAreLoggedAtDebugLevel) {
  vdktest::StubPath stubs;
  stubs.Add("fails", vdktest::CannedStub().WithExitCode(3));
  auto capture = std::make_shared<slog::CaptureHandler>();
  const Config cfg = Parse(
      "Match exec \"fails %h\"\n  Port 1\nMatch exec no-such-program-vdk\n  Port 2\n"
      "Match exec true\n  Port 3\n");
  Host h = *GetConfigForHostWithDbg(ctx::Background(), cfg, "web", slog::Logger(capture))[0];
  EXPECT_EQ(h.Port, 3);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, slog::Level::kDebug);
  EXPECT_EQ(records[0].message, "Match block command exited non-zero");
  ASSERT_TRUE(records[0].Find("command"));
  EXPECT_EQ(records[0].Find("command")->value.String(), "fails web");
  EXPECT_EQ(records[0].Find("error")->value.String(), "exit status 3");
  EXPECT_FALSE(records[0].Find("stderr"));
  EXPECT_EQ(records[1].message, "Command exited with unknown error");
  EXPECT_TRUE(records[1].Find("error"));
}

TEST(SplitExecTest, CommandsAndWords) {
  using Cmds = std::vector<std::vector<std::string>>;
  struct Case {
    const char* arg;
    Cmds want;
  } cases[] = {
      {"", {}},
      {"true", {{"true"}}},
      {"\"test -f /x y\"", {{"test", "-f", "/x", "y"}}},
      {"\"a b\",\"c d\"", {{"a", "b"}, {"c", "d"}}},
      {"a,,  b", {{"a"}, {"b"}}},
      {"\"printf \\\"a,b c\\\"\"", {{"printf", "a,b c"}}},
      {"a \"unclosed b", {{"a"}}},
      {"a #rest", {{"a"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitExec(c.arg), c.want) << c.arg;
}

TEST(CanonicalizeTest, DomainsAreTriedInOrder) {
  FakeResolver r;
  r.hosts["web.b.example"] = {"192.0.2.1"};
  const char* text =
      "CanonicalizeHostname yes\nCanonicalDomains a.example,b.example\n"
      "Host web.b.example\n  Port 2\nHost web\n  User short\n";
  Host h = Eval(text, "web", r);
  EXPECT_THAT(r.asked, ElementsAre("cname web.a.example", "host web.a.example",
                                   "cname web.b.example", "host web.b.example"));
  EXPECT_EQ(h.Port, 2);
  EXPECT_EQ(h.User, "short");
  EXPECT_THAT(*h.Host, ElementsAre("web"));
  EXPECT_FALSE(h.CanonicalDomains);
  EXPECT_FALSE(h.CanonicalizeHostname);
  EXPECT_FALSE(h.HostName);  // the canonical name is not stored
}

TEST(CanonicalizeTest, WhenItRuns) {
  struct Case {
    std::string extra;
    const char* host;
    bool looks_up;
  } cases[] = {
      {"CanonicalizeHostname yes\n", "web", true},
      {"CanonicalizeHostname yes\n", "web.x", true},  // one dot, default maximum 1
      {"CanonicalizeHostname yes\n", "web.x.y", false},
      {"CanonicalizeHostname yes\nCanonicalizeMaxDots 2\n", "web.x.y", true},
      {"CanonicalizeHostname yes\nProxyJump j\n", "web", false},
      {"CanonicalizeHostname yes\nProxyCommand none\n", "web", false},
      {"CanonicalizeHostname always\nProxyJump j\n", "web", true},
      {"CanonicalizeHostname no\n", "web", false},
      {"", "web", false},
  };
  for (const auto& c : cases) {
    FakeResolver r;
    Host h = Eval(c.extra + "CanonicalDomains d\n", c.host, r);
    EXPECT_EQ(!r.asked.empty(), c.looks_up) << c.extra << c.host;
  }
}

TEST(CanonicalizeTest, SecondPassRunsEvenWithoutACanonicalName) {
  FakeResolver r;
  const char* text =
      "CanonicalizeHostname yes\nCanonicalDomains d\nCanonicalizeMaxDots 3\n"
      "Match canonical host web\n  Port 5\nMatch canonical all\n  User c\n"
      "Host web\n  Compression yes\n";
  Host h = Eval(text, "web", r);
  EXPECT_EQ(h.Port, 5);
  EXPECT_EQ(h.User, "c");
  EXPECT_EQ(h.Compression, true);
  EXPECT_EQ(h.CanonicalizeMaxDots, 3);
}

TEST(CanonicalizeTest, CnamesNeedAPermittingRule) {
  const std::string base =
      "CanonicalizeHostname yes\nCanonicalDomains a.example,b.example\n"
      "Match canonical host *.cdn.example\n  Port 7\n"
      "Match canonical host web.b.example\n  Port 8\n";
  FakeResolver r;
  r.cnames["web.a.example"] = "edge.cdn.example";
  r.cnames["web.b.example"] = "";
  r.hosts["web.b.example"] = {"192.0.2.1"};

  // No rule: the alias is passed over and the next domain is tried.
  EXPECT_EQ(Eval(base, "web", r).Port, 8);
  // A rule whose source and target match: the CNAME target is taken.
  r.asked.clear();
  Host h = Eval("CanonicalizePermittedCNAMEs *.A.example:*.cdn.example\n" + base, "web", r);
  EXPECT_EQ(h.Port, 7);
  EXPECT_THAT(r.asked, ElementsAre("cname web.a.example"));
  // Rules that do not permit this pair, and one without fields.
  for (const char* rule : {"*.b.example:*.cdn.example", "*.a.example:other.example", ":,"}) {
    EXPECT_EQ(Eval("CanonicalizePermittedCNAMEs " + std::string(rule) + "\n" + base, "web", r).Port,
              8)
        << rule;
  }
}

TEST(SystemResolverTest, LocalhostHasAddressesAndIsNoAlias) {
  Resolver& r = SystemResolver();
  auto addrs = r.LookupHost("localhost");
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_THAT(*addrs, ::testing::Contains(::testing::AnyOf("127.0.0.1", "::1")));
  auto cname = r.LookupCNAME("localhost");
  ASSERT_TRUE(cname) << cname.error().Message();
  EXPECT_THAT(*cname, IsEmpty());
  EXPECT_FALSE(r.LookupHost("no-such-host-vdk.invalid"));
}

}  // namespace
}  // namespace sshutils::conf
