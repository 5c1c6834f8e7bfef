// The real OpenSSH client as an oracle: every case of the corpus is a config
// written in the dialect that both share, and `ssh -G -F <file> <host>`
// (which evaluates without connecting) must show the same settings that our
// parse of the same text gives, or fail where our parse fails. Where this
// system deliberately reads differently (true/false as yes/no, relative
// Include patterns, comma-separated CanonicalDomains, no port range check),
// the behaviour is tested on its own in parser_test.cpp and lexer_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include "ctx/ctx.h"
#include "process/process.h"
#include "sshutils/conf/evaluate.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/users.h"
#include "sshutils/conf/validate.h"
#include "sshutils/conf/writer.h"
#include "sshutils/match/match.h"
#include "testing/testing.h"

namespace sshutils::conf {
namespace {

constexpr char kSsh[] = "/usr/bin/ssh";

struct OracleCase {
  const char* name;
  // Files written beside the config; "@DIR@" in any text is the directory.
  std::map<std::string, std::string> files;
  const char* config;
  const char* host;
  bool fails = false;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

// ssh -G's text for the settings our parse gives, key to lines.
using Shown = std::map<std::string, std::vector<std::string>>;

std::string Answer(YesNoAskAlwaysEtc v) {
  if (v == YesNoAskAlwaysEtc::Yes) return "true";
  if (v == YesNoAskAlwaysEtc::No) return "false";
  return YesNoAskAlwaysEtcReverseMap().at(v);
}

std::string Part(const ForwardPart& p) {
  if (const auto* hp = std::get_if<HostPort>(&p)) {
    if (!hp->Host.empty()) return "[" + hp->Host + "]:" + std::to_string(hp->Port);
    if (hp->Wildcard) return "[*]:" + std::to_string(hp->Port);
    return std::to_string(hp->Port);
  }
  return std::get<UnixSocketForwardPart>(p).UnixSocket;
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// What ssh -G should show for host: our evaluation of the blocks, expanded
// as the in-process client expands them (remote user the User, remote host
// the HostName or the destination, the original host the destination).
// ssh shows ProxyCommand, IdentityFile and GlobalKnownHostsFile unexpanded.
Shown Expected(const Config& cfg, const std::string& host) {
  const Host h = *GetConfigForHost(ctx::Background(), cfg, host)[0];
  Host x = h;
  ExpandCtx info;
  info.RemoteUser = h.User.value_or("");
  info.RemoteHostname = h.HostName.value_or(host);
  info.OrigHostname = host;
  info.DestPort = h.Port ? std::to_string(*h.Port) : "";
  Expand(x, info);

  Shown s;
  auto scalar = [&](const char* key, const std::string& v) { s[key] = {v}; };
  auto each = [&](const char* key, const auto& list, auto text) {
    for (const auto& v : list) s[key].push_back(text(v));
  };
  auto same = [](const std::string& v) { return v; };
  auto forward = [](const std::shared_ptr<Forward>& f) {
    return Part(f->Listen) + " " + Part(f->Connect);
  };
  if (h.Port) scalar("port", std::to_string(*h.Port));
  if (h.User) scalar("user", *h.User);
  if (x.HostName) scalar("hostname", *x.HostName);
  if (h.Compression) scalar("compression", *h.Compression ? "yes" : "no");
  if (h.BatchMode) scalar("batchmode", *h.BatchMode ? "yes" : "no");
  if (h.ForwardAgent) scalar("forwardagent", *h.ForwardAgent ? "yes" : "no");
  if (h.ConnectTimeout) scalar("connecttimeout", std::to_string(*h.ConnectTimeout));
  if (h.ServerAliveInterval) {
    scalar("serveraliveinterval", std::to_string(*h.ServerAliveInterval));
  }
  if (h.Ciphers) scalar("ciphers", Join(*h.Ciphers, ","));
  if (h.KexAlgorithms) scalar("kexalgorithms", Join(*h.KexAlgorithms, ","));
  if (h.PreferredAuthentications) {
    scalar("preferredauthentications", Join(*h.PreferredAuthentications, ","));
  }
  if (x.UserKnownHostsFile) scalar("userknownhostsfile", Join(*x.UserKnownHostsFile, " "));
  if (h.GlobalKnownHostsFile) {
    scalar("globalknownhostsfile", Join(*h.GlobalKnownHostsFile, " "));
  }
  if (x.ControlPath) scalar("controlpath", *x.ControlPath);
  if (x.IdentityAgent) scalar("identityagent", *x.IdentityAgent);
  if (h.IPQoS) scalar("ipqos", Join(*h.IPQoS, " "));
  if (h.AddressFamily) scalar("addressfamily", *h.AddressFamily);
  if (h.StrictHostKeyChecking) {
    scalar("stricthostkeychecking", Answer(*h.StrictHostKeyChecking));
  }
  if (h.RequestTTY) scalar("requesttty", Answer(*h.RequestTTY));
  if (h.ProxyCommand) scalar("proxycommand", *h.ProxyCommand);
  if (h.ProxyJump) scalar("proxyjump", Join(*h.ProxyJump, ","));
  if (h.RekeyLimit) {
    scalar("rekeylimit", std::to_string(h.RekeyLimit->Bytes()) + " " +
                             std::to_string(std::max<int64_t>(0, h.RekeyLimit->Seconds())));
  }
  if (h.ControlPersist) {
    const int64_t v = h.ControlPersist->duration.V;
    scalar("controlpersist", v < 0 ? "no" : v == 0 ? "yes" : std::to_string(v / 1000000000));
  }
  if (h.ForwardX11Timeout) {
    scalar("forwardx11timeout", std::to_string(h.ForwardX11Timeout->Seconds()));
  }
  if (h.DynamicForward) scalar("dynamicforward", Part(*h.DynamicForward));
  each("sendenv", h.SendEnv.value_or(StringList{}), same);
  each("identityfile", h.IdentityFile.value_or(StringList{}), same);
  each("certificatefile", h.CertificateFile.value_or(StringList{}), same);
  each("localforward", h.LocalForward.value_or(ForwardList{}), forward);
  each("remoteforward", h.RemoteForward.value_or(ForwardList{}), forward);
  return s;
}

// "@DIR@" becomes dir and "@USER@" the local user name.
std::string Substitute(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
  const std::string user = ExpandCtx{}.GetLocalUser();
  for (size_t at; (at = text.find("@USER@")) != std::string::npos;) text.replace(at, 6, user);
  return text;
}

const OracleCase kCorpus[] = {
    {"separators_case_and_kinds",
     {},
     "Port = 2222\nUSER=bob\nHostName\th.example\nCompression yes\nConnectTimeout 7\n"
     "Ciphers aes128-ctr,\"aes256-ctr\"\nSendEnv LANG  \"LC_ A\"\nIdentityFile /x/id\n"
     "IdentityFile \"/p q/id\"\nLocalForward 8080 localhost:80\nLocalForward /a.sock /b.sock\n"
     "RemoteForward 9 [::1]:7\nRekeyLimit 1G 1h\nControlPersist 10m\nForwardX11Timeout 1H\n"
     "StrictHostKeyChecking Accept-New\nAddressFamily INET\nIPQoS af21 cs1\n"
     "ProxyCommand nc %h %p\nProxyJump j\nPort 23\n",
     "target"},
    {"first_value_wins_lists_collect",
     {},
     "User a\nUser b\nCiphers aes128-ctr\nCiphers aes256-ctr\nSendEnv A\nSendEnv B C\n"
     "IdentityFile ~/.ssh/one\nIdentityFile ~/.ssh/two\nBatchMode no\nBatchMode yes\n",
     "target"},
    {"comments_crlf_and_blanks",
     {},
     "# leading comment\r\n\r\nPort 2022 # trailing\r\n  \tUser  alice  \r\n"
     "ForwardAgent yes # close\r\nServerAliveInterval 30\r\n",
     "target"},
    {"host_blocks_and_negation",
     {},
     "Host other\n  Port 1\nHost t* !tx\n  Port 2\n  User u\nHost *\n  Port 3\n  HostName h\n",
     "target"},
    {"negated_host_is_excluded", {}, "Host t* !tx\n  Port 2\nHost *\n  Port 3\n", "tx"},
    {"answer_words_and_values",
     {},
     "RequestTTY force\nStrictHostKeyChecking no\nRekeyLimit 512k\nControlPersist yes\n"
     "DynamicForward localhost:1080\nAddressFamily inet6\nKexAlgorithms curve25519-sha256\n"
     "PreferredAuthentications publickey,password\nUserKnownHostsFile /a /b\n"
     "GlobalKnownHostsFile /g\nLocalForward *:81 h:80\n",
     "target"},
    {"proxyjump_first_drops_proxycommand", {}, "ProxyJump a,b\nProxyCommand nc %h %p\n", "t"},
    {"rekeylimit_none_and_controlpersist_no", {}, "RekeyLimit 1G none\nControlPersist no\n", "t"},
    {"include_stands_where_its_line_stands",
     {{"conf.d/a", "User inc\nHost t*\n  Port 7\n"}, {"conf.d/b", "Port 8\n"}},
     "Host target\n  Include @DIR@/conf.d/*\n  HostName after\n",
     "target"},
    {"include_several_patterns_in_order",
     {{"one", "User one\n"}, {"two", "User two\nPort 2\n"}},
     "Include @DIR@/two @DIR@/one\n",
     "target"},
    {"include_no_match_is_fine", {}, "Include @DIR@/none-*\nPort 5\n", "target"},
    {"ignore_unknown", {}, "IgnoreUnknown Foo*\nfoobar 1\nPort 6\n", "target"},
    // Rejected by both.
    {"bad_number", {}, "Port 22x\n", "t", true},
    {"unknown_option", {}, "Foo bar\n", "t", true},
    {"missing_value", {}, "Port \nUser u\n", "t", true},
    {"forward_one_field", {}, "LocalForward 8080\n", "t", true},
    {"bad_yes_no", {}, "Compression maybe\n", "t", true},
    {"answer_not_admitted", {}, "StrictHostKeyChecking ethernet\n", "t", true},
    {"bad_address_family", {}, "AddressFamily ipx\n", "t", true},
    {"ipqos_three_words", {}, "IPQoS af21 cs1 cs2\n", "t", true},
    {"bad_rekeylimit", {}, "RekeyLimit 1x\n", "t", true},
    {"bad_controlpersist", {}, "ControlPersist maybe\n", "t", true},
    {"self_include", {{"loop", "Include @DIR@/loop\n"}}, "Include @DIR@/loop\n", "t", true},
    // Match blocks, evaluated by us and by ssh.
    {"match_host_and_negation",
     {},
     "Match host web* !host web2\n  Port 2\nMatch !host db*\n  User notdb\n"
     "Match host db*\n  User db\nMatch originalhost web1,x\n  Compression yes\n",
     "web1"},
    {"match_negation_excludes", {}, "Match !host web*\n  Port 2\nHost *\n  Port 3\n", "web1"},
    {"match_all_final_and_users",
     {},
     "Match final\n  BatchMode yes\nMatch localuser @USER@\n  Port 4\n"
     "Match user @USER@\n  User again\nMatch localuser nobody-vdk\n  ForwardAgent yes\n"
     "Match all\n  ConnectTimeout 9\n",
     "web1"},
    {"match_exec",
     {},
     "Match exec \"test %h = web1\"\n  Port 5\nMatch exec \"test %h = other\"\n  User no\n"
     "Match exec \"test %p = 5\"\n  Compression yes\n",
     "web1"},
    {"canonicalisation_off",
     {},
     "CanonicalDomains example.com\nCanonicalizeHostname no\n"
     "Match canonical host web1\n  Port 9\nMatch canonical all\n  User c\nHost web1\n  Port 6\n",
     "web1"},
    {"percent_tokens",
     {},
     "Host web1\n  HostName web1.example\n  Port 2200\n  User bob\n"
     "  ControlPath /tmp/cm-%h-%p-%r-%n-%u-%l-%L-%C-%%\n"
     "  UserKnownHostsFile /tmp/kh-%h /tmp/kh-%n\n  IdentityAgent /tmp/agent-%C\n"
     "  ProxyCommand nc %h %p\n  IdentityFile /tmp/id-%h\n",
     "web1"},
    {"tilde",
     {},
     "UserKnownHostsFile ~/kh ~daemon/kh2\nGlobalKnownHostsFile ~/g\nControlPath ~/cm-%r\n"
     "IdentityAgent ~/agent.sock\nIdentityFile ~/.ssh/id_x\n",
     "web1"},
};

// ssh -G -F path host, with HOME at dir.
errors::Result<process::Output> SshG(const std::string& path, const std::string& host,
                                     const std::string& dir) {
  process::Command cmd;
  cmd.name = kSsh;
  // No DNS: literal names, no canonicalisation; -G never connects.
  cmd.args = {"-G", "-F", path, "-o", "CanonicalizeHostname=no", host};
  cmd.env = std::vector<std::string>{"HOME=" + dir, "PATH=/usr/bin:/bin"};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c30, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto out = process::Run(c30, cmd);
  cancel();
  return out;
}

// Every key of want shows exactly its lines in ssh -G's output.
void ExpectShown(const std::string& output, const Shown& want) {
  Shown got;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp);
    if (want.contains(key)) got[key].push_back(line.substr(sp + 1));
  }
  for (const auto& [key, values] : want) {
    EXPECT_THAT(got[key], ::testing::ElementsAreArray(values)) << "key " << key;
  }
}

class OracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(OracleTest, SshShowsWhatWeParse) {
  if (access(kSsh, X_OK) != 0) GTEST_SKIP() << kSsh << " is not installed";
  const OracleCase& c = GetParam();
  vdktest::TempHome home;
  const std::string dir = home.Path().string();
  for (const auto& [name, content] : c.files) {
    vdktest::WriteFile(home.Path() / name, Substitute(content, dir));
  }
  const std::string path = dir + "/config";
  vdktest::WriteFile(path, Substitute(c.config, dir));

  auto out = SshG(path, c.host, dir);
  auto ours = ParseSSHConfig(path, false);
  // ssh finds "~" in the user database, we in $HOME: make them agree.
  const auto me = detail::CurrentUserEntry();
  ASSERT_TRUE(me);
  vdktest::ScopedEnv real_home("HOME", me->home);
  if (c.fails) {
    EXPECT_FALSE(out) << "ssh accepted it";
    EXPECT_FALSE(ours) << "we accepted it";
    return;
  }
  ASSERT_TRUE(out) << "ssh refused it: " << out.error().Message() << "\n"
                   << (errors::As<process::ExitError>(out.error())
                           ? errors::As<process::ExitError>(out.error())->err
                           : "");
  ASSERT_TRUE(ours) << ours.error().Message();

  Shown want = Expected(*ours, c.host);
  ASSERT_FALSE(want.empty());
  ExpectShown(out->out, want);

  // Our text of the same blocks reads the same to ssh.
  const std::string written = dir + "/written";
  vdktest::WriteFile(written, String(*ours));
  auto again = SshG(written, c.host, dir);
  ASSERT_TRUE(again) << "ssh refused our text:\n" << String(*ours);
  ExpectShown(again->out, want);
}

// A configuration of the kind the SSH launch generates for the system ssh,
// built in memory, written with its header lines and read back by ssh.
TEST(GeneratedConfigTest, SshReadsWhatWeWrite) {
  if (access(kSsh, X_OK) != 0) GTEST_SKIP() << kSsh << " is not installed";
  vdktest::TempHome home;
  const std::string dir = home.Path().string();
  const std::string data = dir + "/Library/Application Support/vdk";

  auto resolve = std::make_shared<Host>();
  resolve->Match = StringList{"exec", "test -n %h", "host", "*.corp"};
  resolve->ProxyCommand = "\"" + data + "/vdk\" proxycommand %h %p";
  resolve->UserKnownHostsFile = StringList{data + "/known_hosts"};
  auto hop = std::make_shared<Host>();
  hop->Host = StringList{"web.corp", "db.corp"};
  hop->HostName = "10.0.0.7";
  hop->User = "deploy";
  hop->Port = 2222;
  hop->IdentityFile = StringList{data + "/id one", data + "/id_two"};
  hop->IdentitiesOnly = true;
  hop->StrictHostKeyChecking = YesNoAskAlwaysEtc::AcceptNew;
  hop->Ciphers = StringList{"aes128-ctr", "aes256-ctr"};
  hop->SendEnv = StringList{"LANG", "LC_ALL"};
  hop->LocalForward = ForwardList{std::make_shared<Forward>()};
  ASSERT_TRUE((*hop->LocalForward)[0]->Parse("8080 localhost:80"));
  hop->ControlPersist = ControlPersist{Duration{-1, std::nullopt}};
  const Config cfg{resolve, hop};
  ASSERT_TRUE(Validate(cfg));

  const std::string path = dir + "/generated.config";
  vdktest::WriteFile(path,
                     "# generated by Vardeko\n# expires 2030-01-01T00:00:00Z\n" + String(cfg));
  auto out = SshG(path, "web.corp", dir);
  ASSERT_TRUE(out) << "ssh refused:\n" << String(cfg);
  ExpectShown(out->out, {
                            {"proxycommand", {*resolve->ProxyCommand}},
                            {"userknownhostsfile", {data + "/known_hosts"}},
                            {"hostname", {"10.0.0.7"}},
                            {"user", {"deploy"}},
                            {"port", {"2222"}},
                            {"identityfile", {data + "/id one", data + "/id_two"}},
                            {"identitiesonly", {"yes"}},
                            {"stricthostkeychecking", {"accept-new"}},
                            {"ciphers", {"aes128-ctr,aes256-ctr"}},
                            {"sendenv", {"LANG", "LC_ALL"}},
                            {"localforward", {"8080 [localhost]:80"}},
                            {"controlpersist", {"no"}},
                        });
}

INSTANTIATE_TEST_SUITE_P(Corpus, OracleTest, ::testing::ValuesIn(kCorpus),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sshutils::conf
