// Dialling aliases through chains of real sshd servers on loopback: direct,
// then a channel of the first, then nc on the second; a local nc command;
// the ProxyCommand forms; cycles, unknown methods, unreachable hops and the
// on-demand gate; and that closing the last client ends every hop.
#include "local/sshclient/dial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "local/sshclient/ondemand/ondemand.h"
#include "local/sshclient/run_test_util.h"
#include "netaddr/netaddr.h"
#include "slog/capture.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/parser.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace local::sshclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testutil::Attr;
using testutil::CapturedLog;

// The processes whose command line is exactly words.
std::vector<pid_t> Processes(const std::vector<std::string>& words) {
  std::string want;
  for (const auto& w : words) want += w + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (ESRCH): it is
    // then simply not running any more.
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, size_t(n));
    ::close(fd);
    if (n == 0 && cmd == want) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

int CountProcesses(const std::vector<std::string>& words) { return int(Processes(words).size()); }

// Waits up to 10 s for pred.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    for (auto* s : {&s1_, &s2_, &s3_}) ASSERT_NO_FATAL_FAILURE(s->Start());
    // Each hop pins its server's key under its own alias.
    std::string kh;
    int i = 1;
    for (auto* s : {&s1_, &s2_, &s3_})
      kh += "hop" + std::to_string(i++) + " " + s->HostPublicKey() + "\n";
    vdktest::WriteFile(known_hosts_, kh);
  }

  // A block for server s as alias, with extra lines.
  std::string Block(const std::string& alias, const vdktest::SshdServer& s, int n,
                    const std::string& extra = "") const {
    return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(s.Port()) +
           "\n  User " + s.User() + "\n  IdentityFile " + s.ClientKeyPath().string() +
           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + known_hosts_.string() +
           "\n  HostKeyAlias hop" + std::to_string(n) + "\n" + extra;
  }

  // The three-hop chain: h1 direct, h2 by a channel of h1, h3 by nc on h2.
  std::string Chain(const std::string& method2 = "native",
                    const std::string& method3 = "nc") const {
    return Block("h1", s1_, 1) +
           Block("h2", s2_, 2,
                 "  ProxyCommand {\"host\":\"h1\",\"port_forward_method\":\"" + method2 + "\"}\n") +
           Block("h3", s3_, 3,
                 "  ProxyCommand {\"host\":\"h2\",\"port_forward_method\":\"" + method3 + "\"}\n");
  }

  sshutils::conf::Config Parse(const std::string& text) {
    auto cfg = sshutils::conf::ParseStringWithSourceFilename(text, "test_config", false);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : sshutils::conf::Config{};
  }

  std::string RunEcho(InProcessClient& client) {
    auto conn = client.Connect(c_);
    if (!conn) return "connect: " + conn.error().Message();
    return testutil::RunOverSession(c_, **conn, "echo ok");
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  vdktest::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  vdktest::SshdServer s1_, s2_, s3_;
  vdktest::TempDir dir_;
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
};

TEST_F(DialTest, ThreeHopChainRunsACommandAndClosingEndsEveryHop) {
  CapturedLog log;
  auto client = Dial(c_, "h3", Parse(Chain()), false);
  ASSERT_TRUE(client) << client.error().Message();
  auto conn = (*client)->Connect(c_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(testutil::RunOverSession(c_, **conn, "echo ok"), "ok\n");
  // The one TCP leg, to the first hop, has Nagle off: small records leave
  // at once.
  auto legs = vdktest::OwnSocketsWithPeerPort(uint16_t(s1_.Port()));
  ASSERT_EQ(legs.size(), 1u);
  EXPECT_TRUE(netaddr::NoDelay(legs[0]));

  // Each hop dialled its block's HostName, the earlier ones through the
  // later ones' dials.
  auto finished = log.Named("Dial SSH Target finished");
  ASSERT_EQ(finished.size(), 3u);
  auto established = log.Named("ProxyCommand: Port forward established");
  ASSERT_EQ(established.size(), 2u);
  EXPECT_EQ(Attr(established[0], "host"), "h1");
  EXPECT_EQ(Attr(established[0], "portForwardTargetPort"), std::to_string(s2_.Port()));
  EXPECT_EQ(Attr(established[1], "portForwardMethod"), "nc");

  const std::vector<std::string> nc = {"nc", "127.0.0.1", std::to_string(s3_.Port())};
  EXPECT_EQ(CountProcesses(nc), 1);
  ASSERT_TRUE((*client)->Close());
  for (auto* s : {&s1_, &s2_, &s3_}) {
    EXPECT_TRUE(Eventually([&] {
      return s->Log().find("Disconnected from user") != std::string::npos ||
             s->Log().find("Connection closed by") != std::string::npos;
    })) << s->Log();
  }
  EXPECT_TRUE(Eventually([&] { return CountProcesses(nc) == 0; }));
}

// The nc that carries the last hop dying mid-chain ends the last hop's
// connection; the client still closes cleanly.
TEST_F(DialTest, AHopEndingMidChainEndsTheConnection) {
  auto client = Dial(c_, "h3", Parse(Chain()), false);
  ASSERT_TRUE(client) << client.error().Message();
  auto conn = (*client)->Connect(c_);
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto pids = Processes({"nc", "127.0.0.1", std::to_string(s3_.Port())});
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  (void)(*conn)->Wait(c_);
  EXPECT_FALSE(c_.Done());
  EXPECT_NE(testutil::RunOverSession(c_, **conn, "echo ok"), "ok\n");
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE((*client)->Done()->Fired());
}

TEST_F(DialTest, EveryMethodPairReachesTheLastHop) {
  for (auto [m2, m3] :
       std::vector<std::pair<std::string, std::string>>{{"", "netcat"}, {"nc", "native"}}) {
    SCOPED_TRACE(m2 + "/" + m3);
    auto client = Dial(c_, "h3", Parse(Chain(m2, m3)), false);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(RunEcho(**client), "ok\n");
  }
}

// Host keys the real ssh recorded for servers off port 22, one reached
// directly and one behind it by name, are found under OpenSSH's
// "[host]:port": the chain connects with strict checking and those lines
// only.
TEST_F(DialTest, KeysRecordedByTheRealSshDirectAndBehindABastion) {
  const fs::path kh = dir_.Path() / "openssh_known_hosts";
  const std::string common =
      "  User " + s1_.User() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + kh.string() + "\n";
  const std::string key1 = "  IdentityFile " + s1_.ClientKeyPath().string() + "\n";
  const std::string key2 = "  IdentityFile " + s2_.ClientKeyPath().string() + "\n";
  const std::string p1 = std::to_string(s1_.Port()), p2 = std::to_string(s2_.Port());
  const fs::path ssh_config = dir_.Path() / "ssh_config";
  vdktest::WriteFile(ssh_config, "Host b\n  HostName 127.0.0.1\n  Port " + p1 + "\n" + key1 +
                                     "Host t\n  HostName localhost\n  Port " + p2 + "\n" + key2 +
                                     "  ProxyJump b\nHost *\n" + common +
                                     "  BatchMode yes\n  IdentityAgent none\n"
                                     "  GlobalKnownHostsFile /dev/null\n"
                                     "  StrictHostKeyChecking accept-new\n");
  ASSERT_EQ(vdktest::RunTool({"ssh", "-F", ssh_config.string(), "t", "echo first"}), "first\n");
  for (const std::string& name : {"[127.0.0.1]:" + p1, "[localhost]:" + p2}) {
    EXPECT_NE(vdktest::RunTool({"ssh-keygen", "-F", name, "-f", kh.string()}), "") << name;
  }
  const std::string before = vdktest::ReadFile(kh);

  const std::string strict = "  StrictHostKeyChecking yes\n";
  auto client = Dial(c_, "t",
                     Parse("Host b\n  HostName 127.0.0.1\n  Port " + p1 + "\n" + common + key1 +
                           strict + "Host t\n  HostName localhost\n  Port " + p2 + "\n" + common +
                           key2 + strict + "  ProxyCommand {\"host\":\"b\"}\n"),
                     false);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(RunEcho(**client), "ok\n");
  EXPECT_EQ(vdktest::ReadFile(kh), before);
}

TEST_F(DialTest, LocalCommandHop) {
  auto client = Dial(c_, "h1", Parse(Block("h1", s1_, 1, "  ProxyCommand nc %h %p\n")), false);
  ASSERT_TRUE(client) << client.error().Message();
  const std::vector<std::string> nc = {"nc", "127.0.0.1", std::to_string(s1_.Port())};
  auto conn = (*client)->Connect(c_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(testutil::RunOverSession(c_, **conn, "echo ok"), "ok\n");
  EXPECT_EQ(CountProcesses(nc), 1);
  ASSERT_TRUE((*client)->Close());
  EXPECT_TRUE(Eventually([&] { return CountProcesses(nc) == 0; }));
}

// The ProxyCommand texts that dial TCP, and those that run a command (one
// that connects nowhere but starts, so the dial itself succeeds).
TEST_F(DialTest, ProxyCommandFormsPickTheStream) {
  struct Case {
    std::string proxy_command;
    bool local;
  };
  for (const auto& tc : std::vector<Case>{{"NONE", false},
                                          {" none ", false},
                                          {"None", false},
                                          {"", false},
                                          {" {\"host\":\"h2\"}", true},
                                          {"   ", true}}) {
    SCOPED_TRACE("[" + tc.proxy_command + "]");
    CapturedLog log;
    sshutils::conf::Host block;
    block.ProxyCommand = tc.proxy_command;
    auto conn = detail::dialConn(c_, block, {}, "127.0.0.1", uint32_t(s1_.Port()), false);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto established = log.Named("ProxyCommand: Port forward established");
    if (tc.local) {
      ASSERT_EQ(established.size(), 1u);
      EXPECT_EQ(Attr(established[0], "cmd"), tc.proxy_command);
    } else {
      EXPECT_TRUE(established.empty());
      // sshd greets a TCP connection at once.
      uint8_t buf[4];
      auto n = (*conn)->Read(c_, buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n).substr(0, 3), "SSH");
    }
    (*conn)->Close();
  }
}

TEST_F(DialTest, PortZeroAndEmptyHostName) {
  // Port 0 is port 22; nothing listens there in tests, so the error names it.
  auto cfg = Parse(Block("h1", s1_, 1));
  cfg.back()->Port = 0;
  auto zero = Dial(c_, "h1", cfg, false);
  if (zero) {
    EXPECT_EQ((*zero)->GetTarget(), "127.0.0.1");
  } else {
    EXPECT_NE(zero.error().Message().find("127.0.0.1:22"), std::string::npos)
        << zero.error().Message();
  }

  // An empty HostName dials the alias itself.
  auto named = Parse(Block("127.0.0.1", s1_, 1));
  named.back()->HostName = "";
  auto client = Dial(c_, "127.0.0.1", named, false);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(RunEcho(**client), "ok\n");
}

TEST_F(DialTest, FailuresCloseWhatTheyOpened) {
  vdktest::RefusingPort refusing;
  struct Case {
    std::string name;
    std::string config;
    std::string alias;
    std::string error;
  };
  const std::string cycle =
      "Host a\n  ProxyCommand {\"host\":\"b\"}\nHost b\n  ProxyCommand {\"host\":\"a\"}\n";
  std::string unreachable = Block("h1", s1_, 1);
  unreachable.replace(unreachable.find(std::to_string(s1_.Port())),
                      std::to_string(s1_.Port()).size(), std::to_string(refusing.Port()));
  for (const auto& tc : std::vector<Case>{
           {"cycle", cycle, "a", "hop chain longer than 32 hops"},
           {"unknown method", Chain("NC"), "h2", "invalid port forward method: NC"},
           {"unreachable first hop", unreachable + Chain().substr(Chain().find("Host h2")), "h3",
            "connection refused"},
           {"broken JSON", Block("h2", s2_, 2, "  ProxyCommand {\"host\":\n"), "h2",
            "invalid internal ProxyCommand"},
       }) {
    SCOPED_TRACE(tc.name);
    CapturedLog log;
    const auto start = std::chrono::steady_clock::now();
    auto client = Dial(c_, tc.alias, Parse(tc.config), false);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().Message().find(tc.error), std::string::npos)
        << client.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
    EXPECT_FALSE(log.Named("Dial SSH Target finished").empty());
  }
  // The hop connected before the unknown method was closed again.
  EXPECT_TRUE(Eventually([&] {
    return s1_.Log().find("Disconnected from user") != std::string::npos ||
           s1_.Log().find("Connection closed by") != std::string::npos;
  })) << s1_.Log();
}

TEST_F(DialTest, OnDemandGateRunsBeforeTheTargetIsDialled) {
  vdktest::RefusingPort refusing;
  auto cfg = Parse(Block("h1", s1_, 1));
  CapturedLog log;
  const size_t seen = s1_.Log().size();

  // A value of another kind is refused.
  sshutils::conf::SetCustomOpts(*cfg.back(), ondemand::kOptionsNamespace,
                                std::make_shared<std::any>(42));
  auto wrong = Dial(c_, "h1", cfg, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "internal error: ondemand.Options of wrong type");

  // A record whose broker cannot be reached fails the dial, and the target
  // is never dialled.
  auto opts = std::make_shared<ondemand::Options>();
  opts->BrokerAddress = "127.0.0.1";
  opts->BrokerPort = refusing.Port();
  ondemand::SetOptions(*cfg.back(), opts);
  auto failed = Dial(c_, "h1", cfg, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(log.Named("ondemand.TriggerUserCreation failed").size(), 1u);
  EXPECT_EQ(s1_.Log().find("Connection from", seen), std::string::npos) << s1_.Log();
}

}  // namespace
}  // namespace local::sshclient
