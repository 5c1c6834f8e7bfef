// The bridge between the real ssh and the real sshd: the test bridge
// program is ssh's ProxyCommand and dials sshd with the in-process client.
// Commands, a pty, port forwards both ways, -W held in the early queue,
// sshd's own refusal, agent forwarding, keep-alives with a session and with
// forwards alone, and the two dial failures (plain: ssh sees no SSH at all;
// conditional: a full handshake and channels closed, the bridge ending
// without error).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "conc/group.h"
#include "ctx/ctx.h"
#include "local/proxycommand/bridge.h"
#include "local/proxycommand/proxied_channel.h"
#include "local/proxycommand/proxy2.h"
#include "process/process.h"
#include "ssh/connection.h"
#include "ssh/openssh_test_util.h"
#include "testing/await_ready.h"
#include "testing/dropbear_server.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/free_port.h"
#include "testing/freezing_relay.h"
#include "testing/paramiko_peer.h"
#include "testing/proc.h"
#include "testing/settle.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace local::proxycommand {
namespace {

namespace fs = std::filesystem;

// A remote command (the target is this machine) that dials 127.0.0.1:port
// once something listens there and prints the first 7 bytes it reads.
std::string DialOnceListening(int port) {
  const std::string p = std::to_string(port);
  return "for i in $(seq 600); do nc -z 127.0.0.1 " + p + " && break; sleep 0.05; done; " +
         "nc -w 3 127.0.0.1 " + p + " </dev/null | head -c 7";
}

// The test bridge as ssh's ProxyCommand, dialling 127.0.0.1:port as user
// with the key, the target's host key in known_hosts.
std::string BridgeCommand(const fs::path& home, int port, const std::string& user,
                          const fs::path& key, const fs::path& known_hosts,
                          const std::string& options) {
  return "env HOME=" + home.string() + " VDK_PROXY_CMD_HOST_KEY_SIZE=2048 " +
         PROXYCOMMAND_TEST_BRIDGE + " " + std::to_string(port) + " " + user + " " + key.string() +
         " " + known_hosts.string() + " " + options;
}

// Waits, as it goes, until no bridge given known_hosts runs: ssh hangs its
// ProxyCommand up as it ends and does not wait for it, so a bridge may still
// be writing in its HOME (its log, its host key) after ssh has ended.
// Declared after the HOME's folder, it goes before the folder does.
struct BridgesEnded {
  fs::path known_hosts;
  ~BridgesEnded() {
    const auto left = vdktest::SettleWithin(
        ctx::Background(), [&] { return vdktest::ProcessesWithArgument(known_hosts.string()); },
        [](const std::vector<pid_t>& running) { return running.empty(); });
    EXPECT_EQ(left, std::vector<pid_t>{}) << "bridges of " << known_hosts << " still run";
  }
};

class BridgeInterop : public ::testing::Test {
 protected:
  explicit BridgeInterop(vdktest::SshdServer::Options o = {}) : sshd_(std::move(o)) {}
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    // The in-process client names sshd by its address alone.
    std::ofstream(known_hosts_) << "127.0.0.1 " << sshd_.HostPublicKey() << "\n";
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "sshd log:\n" << sshd_.Log();
  }

  std::string Proxy(const std::string& options) {
    return BridgeCommand(home_.Path(), sshd_.Port(), sshd_.User(), sshd_.ClientKeyPath(),
                         known_hosts_, options);
  }
  errors::Result<process::Output> Run(const std::string& program, std::vector<std::string> args,
                                      const std::string& options = "",
                                      const std::string& stdin_text = "") {
    return vdktest_ssh::RunThroughProxy(program, Proxy(options), std::move(args), stdin_text);
  }

  vdktest::SshdServer sshd_;
  vdktest::TempDir home_;
  fs::path known_hosts_ = home_.Path() / "known_hosts";
  BridgesEnded bridges_ended_{known_hosts_};
};

TEST_F(BridgeInterop, CommandsAndAPtyRunWithEitherRelay) {
  for (std::string form : {"--form 1", "--form 3"}) {
    SCOPED_TRACE(form);
    auto r = Run("ssh", {"relayed", "echo out; echo err >&2; exit 5"}, form);
    ASSERT_FALSE(r);
    auto e = errors::As<process::ExitError>(r.error());
    ASSERT_TRUE(e) << r.error().Message();
    EXPECT_EQ(e->status.code, 5);
    EXPECT_EQ(e->out, "out\n");
    EXPECT_NE(e->err.find("err"), std::string::npos) << e->err;

    auto cat = Run("ssh", {"relayed", "cat"}, form, "through cat\n");
    ASSERT_TRUE(cat) << cat.error().Message();
    EXPECT_EQ(cat->out, "through cat\n");

    auto pty = Run("ssh", {"-tt", "relayed", "tty"}, form);
    ASSERT_TRUE(pty) << pty.error().Message();
    EXPECT_NE(pty->out.find("/dev/pts/"), std::string::npos) << pty->out;
  }
  // The bridge recorded its host key for the target's host part.
  auto known = vdktest::ReadFile(home_.Path() / "Library/Application Support/Vardeko" /
                                 "proxycommand_known_hosts");
  EXPECT_TRUE(known.starts_with("relayed ssh-rsa ")) << known;
}

TEST_F(BridgeInterop, ForwardsBothWaysAndStdioForwardAfterTheQueue) {
  const std::string sshd_port = std::to_string(sshd_.Port());
  // The target is this machine: the remote command reaches the local end
  // of each forward, and the forward reaches sshd, whose banner comes back.
  // Each forward names 127.0.0.1, the one address dialled, so a port taken
  // there fails the forward (ExitOnForwardFailure) and a fresh one is tried.
  for (const char* flag : {"-L", "-R"}) {
    SCOPED_TRACE(flag);
    errors::Result<process::Output> r;
    vdktest::RetryWhilePortTaken([&](int port) {
      r = Run("ssh", {"-o", "ExitOnForwardFailure=yes", flag,
                      "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + sshd_port, "relayed",
                      DialOnceListening(port)});
      return vdktest::RanIntoTakenPort(r);
    });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, "SSH-2.0");
  }

  // No session channel: the forward waits out the queue, then is opened.
  auto stdio = Run("ssh", {"-W", "127.0.0.1:" + sshd_port, "relayed"}, "", "");
  ASSERT_TRUE(stdio) << stdio.error().Message();
  EXPECT_TRUE(stdio->out.starts_with("SSH-2.0-OpenSSH")) << stdio->out;

  // sshd's own reason and message reach ssh.
  const vdktest::RefusingPort refusing;
  auto refused = Run("ssh", {"-W", "127.0.0.1:" + std::to_string(refusing.Port()), "relayed"});
  ASSERT_FALSE(refused);
  auto e = errors::As<process::ExitError>(refused.error());
  ASSERT_TRUE(e) << refused.error().Message();
  EXPECT_NE(e->err.find("open failed: connect failed: Connection refused"), std::string::npos)
      << e->err;
}

TEST_F(BridgeInterop, AgentIsForwardedOnlyWhenAsked) {
  // -A: ssh's own request is answered by the bridge, which then forwards
  // the in-process client's agent.
  // ssh asks for forwarding only when it has an agent itself; this one is
  // empty, so what ssh-add lists can only come from the bridge.
  const std::string sock = (home_.Path() / "agent.sock").string();
  auto agent = vdktest_ssh::StartAgent(ctx::Background(), sock);
  ASSERT_TRUE(agent) << agent.error().Message();
  auto asked =
      vdktest_ssh::RunThroughProxy("ssh", Proxy(""), {"-A", "relayed", "ssh-add -l"}, "", sock);
  (void)agent->Signal(SIGTERM);
  (void)agent->Wait();
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_NE(asked->out.find("ED25519"), std::string::npos) << asked->out;

  auto by_hop = Run("ssh", {"relayed", "ssh-add -l"}, "--forward-agent");
  ASSERT_TRUE(by_hop) << by_hop.error().Message();
  EXPECT_NE(by_hop->out.find("ED25519"), std::string::npos) << by_hop->out;

  auto none = Run("ssh", {"relayed", "ssh-add -l"});
  ASSERT_FALSE(none);
  auto e = errors::As<process::ExitError>(none.error());
  ASSERT_TRUE(e) << none.error().Message();
  EXPECT_EQ(e->status.code, 2) << e->out << e->err;
}

// The user's agent is served to the target over a connection bound to it
// (session-bind@openssh.com), so the agent applies its destination
// constraints: a key added for another host only (ssh-add -h) is not
// offered to the target, an unconstrained one is.
TEST_F(BridgeInterop, TheForwardedAgentKeepsTheAgentsDestinationConstraints) {
  const fs::path dir = home_.Path();
  const std::string sock = (dir / "agent.sock").string();
  auto tool = [&](const std::string& name, std::vector<std::string> args) {
    process::Command cmd;
    cmd.name = name;
    cmd.args = std::move(args);
    cmd.SetEnv("SSH_AUTH_SOCK", sock);
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    return process::Run(ctx::Background(), cmd);
  };
  for (const char* name : {"free", "elsewhere", "otherhost_key"}) {
    auto made = tool("ssh-keygen",
                     {"-q", "-t", "ecdsa", "-N", "", "-C", name, "-f", (dir / name).string()});
    ASSERT_TRUE(made) << made.error().Message();
  }
  std::ofstream(dir / "other_known_hosts")
      << "otherhost " << vdktest::ReadFile(dir / "otherhost_key.pub");
  auto agent = vdktest_ssh::StartAgent(ctx::Background(), sock);
  ASSERT_TRUE(agent) << agent.error().Message();
  struct StopAgent {
    process::Process& p;
    ~StopAgent() {
      (void)p.Signal(SIGTERM);
      (void)p.Wait();
    }
  } stop{*agent};
  auto free_added = tool("ssh-add", {(dir / "free").string()});
  ASSERT_TRUE(free_added) << free_added.error().Message();
  auto bound_added = tool("ssh-add", {"-H", (dir / "other_known_hosts").string(), "-h", "otherhost",
                                      (dir / "elsewhere").string()});
  ASSERT_TRUE(bound_added) << bound_added.error().Message();

  auto listed = vdktest_ssh::RunThroughProxy("ssh", Proxy("--forward-agent --local-agent"),
                                             {"relayed", "ssh-add -L"}, "", sock);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(listed->out.find(" free"), std::string::npos) << listed->out;
  EXPECT_EQ(listed->out.find(" elsewhere"), std::string::npos) << listed->out;
}

TEST_F(BridgeInterop, PlainDialFailureGivesSshNoSSHAtAll) {
  auto r = Run("ssh", {"relayed", "true"}, "--unreachable");
  ASSERT_FALSE(r);
  auto e = errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e) << r.error().Message();
  EXPECT_EQ(e->status.code, 255);
  EXPECT_NE(e->err.find("bridge failed: non-conditional dial error trying to reach target: dial: "
                        "SSH client setup: no route to the test target"),
            std::string::npos)
      << e->err;
  EXPECT_EQ(e->out, "");
}

TEST_F(BridgeInterop, ConditionalDialFailureClosesChannelsAfterAFullHandshake) {
  // ssh hangs its ProxyCommand up when it ends; the shell in between keeps
  // the hang-up away from the bridge, so that its own end can be seen.
  const fs::path rc = home_.Path() / "rc";
  std::string proxy =
      "sh -c \"trap '' HUP; " + Proxy("--conditional") + "; echo rc=\\$? > " + rc.string() + "\"";
  auto r = vdktest_ssh::RunThroughProxy("ssh", proxy, {"-v", "relayed", "echo never"});
  ASSERT_FALSE(r);
  auto e = errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e) << r.error().Message();
  EXPECT_EQ(e->out, "");
  EXPECT_NE(e->err.find("Remote protocol version 2.0, remote software version OpenSSH_VDK-PROXY2"),
            std::string::npos)
      << e->err;
  // Taken for a current OpenSSH server, with nothing of the old ones' to
  // work around.
  EXPECT_NE(e->err.find("compat_banner: match: OpenSSH_VDK-PROXY2 pat OpenSSH* compat 0x04000000"),
            std::string::npos)
      << e->err;
  EXPECT_NE(e->err.find("Authenticated to relayed"), std::string::npos) << e->err;
  for (int i = 0; i < 100 && !fs::exists(rc); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(vdktest::ReadFile(rc), "rc=0\n");
}

// The binary log's frames up to the end: a half-written record at the end
// gives false.
bool WholeFrames(const std::string& log) {
  const std::string header = std::string("GatewayLog") + char(0x02);
  if (!log.starts_with(header)) return false;
  size_t at = header.size();
  while (at < log.size()) {
    uint64_t n = 0;
    int shift = 0;
    while (true) {
      if (at >= log.size() || shift > 63) return false;
      uint8_t b = uint8_t(log[at++]);
      n |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (n > log.size() - at) return false;
    at += n;
  }
  return true;
}

// ssh hangs its ProxyCommand up as it ends; the bridge then still ends in
// order: its traffic log holds whole records and its own end is reached.
TEST_F(BridgeInterop, AHangUpEndsTheBridgeInOrder) {
  const fs::path log = home_.Path() / "traffic.bin", done = home_.Path() / "done";
  auto r = Run("ssh", {"relayed", "echo hi"}, "--log " + log.string() + " --done " + done.string());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "hi\n");
  for (int i = 0; i < 100 && !fs::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(vdktest::ReadFile(done), "rc=0\n");
  std::string traffic = vdktest::ReadFile(log);
  EXPECT_TRUE(WholeFrames(traffic)) << traffic.size();
  EXPECT_NE(traffic.find("echo hi"), std::string::npos);
}

// A bridge refused a thread at any one point of its start (its traffic
// log, the signal watch, the dial, the local side's server, its own tasks,
// terminator mode's) ends by itself, never by an abort: whole, or with a
// line that says why. Each start of a run is refused in turn, until a run
// no longer comes that far.
TEST_F(BridgeInterop, ABridgeRefusedAThreadAnywhereInItsStartEndsWithTheReason) {
  struct Mode {
    const char* name;
    std::string options;
    bool served;  // the session runs when nothing is refused
  };
  for (const Mode& mode : {Mode{"plain", "", true}, Mode{"terminator", "--conditional", false}}) {
    SCOPED_TRACE(mode.name);
    int refused = 0, failed = 0;
    bool whole_run = false;
    std::string outcomes;
    for (int n = 1; n <= 80 && !whole_run; ++n) {
      SCOPED_TRACE("start " + std::to_string(n) + " refused");
      const std::string run = std::string(mode.name) + std::to_string(n);
      const fs::path log = home_.Path() / (run + ".bin"), done = home_.Path() / (run + ".done");
      auto r = Run("ssh", {"relayed", "echo hi"},
                   mode.options + " --log " + log.string() + " --done " + done.string() +
                       " --refuse-run-start " + std::to_string(n));
      auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
      const std::string err = r ? r->err : e ? e->err : r.error().Message();
      for (int i = 0; i < 300 && !fs::exists(done); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string ended = vdktest::ReadFile(done);
      ASSERT_TRUE(ended.starts_with("rc=")) << "the bridge did not end by itself\n" << err;
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      whole_run = ended.ends_with("unmet\n");
      if (!whole_run) ++refused;
      outcomes += " " + std::to_string(n) + ":" +
                  (r   ? "ran"
                   : e ? std::to_string(e->status.code)
                       : "?") +
                  "/" + ended.substr(0, ended.find('\n'));
      if (mode.served && r) {
        EXPECT_EQ(r->out, "hi\n");
        continue;
      }
      EXPECT_FALSE(whole_run && mode.served) << err;
      ASSERT_FALSE(r) << "ran through terminator mode";
      ASSERT_TRUE(e) << err;
      EXPECT_EQ(e->status.code, 255) << err;
      if (ended.starts_with("rc=1")) {
        // The bridge could not start, or serve: it says why.
        ++failed;
        EXPECT_NE(err.find("bridge failed: "), std::string::npos) << err;
        EXPECT_NE(err.find("cannot start a thread"), std::string::npos) << err;
      } else if (mode.served && e->out != "hi\n") {
        // The bridge went on, but the session it could not relay says why.
        EXPECT_NE(err.find("cannot start a thread"), std::string::npos) << err;
      }
    }
    EXPECT_TRUE(whole_run) << "every start refused in turn, and runs still came that far";
    EXPECT_GT(failed, 0) << "no refusal ended the bridge";
    std::printf(
        "%s: %d starts of the bridge's run refused in turn, %d ending it (start: ssh/bridge):%s\n",
        mode.name, refused, failed, outcomes.c_str());
  }
}

class KeepAlive : public BridgeInterop {
 protected:
  KeepAlive() : BridgeInterop({.extra_config = {"LogLevel DEBUG1"}}) {}
};

TEST_F(KeepAlive, ReachSshdAtTheHopInterval) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Run("ssh", {"relayed", "sleep 3.5"}, "--alive 1");
  // A loaded machine makes the session last longer than its sleep: the
  // count is held to the time it took, at one a second.
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(r) << r.error().Message();
  std::string log = sshd_.Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("rtype keepalive@openssh.com", at)) != std::string::npos; ++at)
    ++n;
  EXPECT_GE(n, 2) << log;
  EXPECT_LE(n, took.count() + 1) << log;
}

// A target that goes silent (every process sshd runs for the session is
// stopped, so nothing answers while TCP stays up) is given up once the
// default count of keep-alives in a row went unanswered: ssh ends, with
// OpenSSH's words, instead of hanging until the test's time limit. The
// target's name in those words is service text: its controls reach the
// terminal escaped.
TEST_F(KeepAlive, ASilentTargetIsDroppedAfterTheUnansweredCount) {
  std::optional<errors::Result<process::Output>> result;
  std::thread ssh([&] {
    result = Run("ssh", {"relayed", "exec sleep 300"}, "--alive 1 --odd-host-name");
  });
  auto comm = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  std::vector<pid_t> session;
  for (int i = 0; i < 2000 && session.empty(); ++i) {
    auto below = vdktest::DescendantsOf(sshd_.Pid());
    if (std::any_of(below.begin(), below.end(), [&](pid_t p) { return comm(p) == "sleep"; })) {
      session = below;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (pid_t p : session) ::kill(p, SIGSTOP);
  ssh.join();
  for (pid_t p : session) ::kill(p, SIGCONT);
  ASSERT_FALSE(session.empty()) << "the session never started";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result) << "ssh ended well against a stopped target";
  auto e = errors::As<process::ExitError>(result->error());
  ASSERT_TRUE(e) << result->error().Message();
  EXPECT_EQ(e->status.code, 255);
  EXPECT_NE(e->err.find("Timeout, server 127.0.0.1\\x1b[2J\\a\\r not responding.\n"),
            std::string::npos)
      << e->err;
  // ssh's own debug lines end in CR LF; nothing else may hold a control.
  EXPECT_EQ(e->err.find_first_of("\x1b\a"), std::string::npos) << e->err;
}

// A target behind a network that goes silent (a relay that stops passing
// anything and keeps both sockets open) while the local ssh holds only a
// forward, with one connection of it open: the bridge notices as it does
// under a session, and ssh ends after interval x (count + 1), before a
// further interval has passed. The interval is long enough that ssh's and
// the bridge's exit on a loaded machine (sanitizers' exit work included)
// fit in it.
TEST_F(KeepAlive, ASilentTargetIsDroppedWhileOnlyForwardsAreOpen) {
  using std::chrono::seconds;
  constexpr int kInterval = 3, kCount = 1;
  vdktest::FreezingRelay relay(sshd_.Port());
  vdktest::EchoServer echo;
  ASSERT_GT(relay.Port(), 0);
  const std::string proxy = BridgeCommand(
      home_.Path(), relay.Port(), sshd_.User(), sshd_.ClientKeyPath(), known_hosts_,
      "--alive " + std::to_string(kInterval) + " --alive-count " + std::to_string(kCount));
  // ssh listens on the forward once logged in, or ends at once when its
  // port was taken; then a fresh port is tried.
  std::future<errors::Result<process::Output>> ssh;
  std::optional<errors::Result<process::Output>> ended_early;
  int fd = -1;
  vdktest::RetryWhilePortTaken([&](int lport) {
    ssh = std::async(std::launch::async, [&, lport] {
      return vdktest_ssh::RunThroughProxy(
          "ssh", proxy,
          {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
           "127.0.0.1:" + std::to_string(lport) + ":127.0.0.1:" + std::to_string(echo.Port()),
           "relayed"});
    });
    while (fd < 0 && ssh.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout)
      fd = vdktest::ConnectTCP("127.0.0.1:" + std::to_string(lport));
    if (fd >= 0) return false;
    ended_early = ssh.get();
    return vdktest::RanIntoTakenPort(*ended_early);
  });
  ASSERT_GE(fd, 0) << "ssh's forward never listened: "
                   << (ended_early && !*ended_early ? ended_early->error().Message() : "");
  const bool echoed = ::send(fd, "x", 1, MSG_NOSIGNAL) == 1 && vdktest::ReadUpTo(fd, 1) == "x";
  relay.Freeze();
  const auto frozen = std::chrono::steady_clock::now();
  const errors::Result<process::Output> result = ssh.get();
  const auto took = std::chrono::steady_clock::now() - frozen;
  ::close(fd);
  ASSERT_TRUE(echoed) << "the forward never carried data";
  EXPECT_LT(took, seconds(kInterval * (kCount + 2)));
  ASSERT_FALSE(result) << "ssh ended well against a silent target";
  auto e = errors::As<process::ExitError>(result.error());
  ASSERT_TRUE(e) << result.error().Message();
  EXPECT_EQ(e->status.code, 255);
  EXPECT_NE(e->err.find("Timeout, server 127.0.0.1 not responding."), std::string::npos) << e->err;
}

// A target that sends its output, exit status, EOF and CLOSE and hangs up
// a second later, as small servers do, while ssh's reader has not read yet:
// what the target sent still reaches ssh, whole and in order, and ssh ends
// as it would without the bridge, for a session with either relay and for
// a stdio forward.
TEST(TargetHangsUp, WhatItSentStillReachesAStalledReader) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr int64_t kBytes = 1'000'000;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string options;
  } cases[] = {
      {"session, default relay", {"relayed", "produce"}, "--form 3"},
      {"session, first relay", {"relayed", "produce"}, "--form 1"},
      {"stdio forward", {"-W", "127.0.0.1:9", "relayed"}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdktest::TempDir dir;
    BridgesEnded bridges_ended{dir.Path() / "known_hosts"};
    const fs::path host = dir.Path() / "host", key = dir.Path() / "id";
    vdktest_ssh::Keygen({"-q", "-t", "ed25519", "-N", "", "-f", host.string()});
    vdktest_ssh::Keygen({"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    std::ofstream(dir.Path() / "known_hosts")
        << "127.0.0.1 " << vdktest::ReadFile(host.string() + ".pub");
    auto target =
        vdktest::ParamikoPeer::Server(dir.Path(), {.host_key = host,
                                                   .user = "alice",
                                                   .client_key = key.string() + ".pub",
                                                   .output_bytes = kBytes,
                                                   .hangup_after = std::chrono::seconds(1)});
    ASSERT_GT(target.Port(), 0);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    process::Command cmd =
        vdktest_ssh::ThroughProxy("ssh",
                                  BridgeCommand(dir.Path(), target.Port(), "alice", key,
                                                dir.Path() / "known_hosts", tc.options),
                                  tc.args);
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    cmd.stderr_sink = process::Sink::Capture();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
    auto ssh = process::Start(c, cmd);
    ::close(out[1]);
    ASSERT_TRUE(ssh) << ssh.error().Message();
    // Nothing is read until the target has closed its end of TCP.
    auto gone = target.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(out[0]);
    auto ended = ssh->Wait();
    cancel();
    ASSERT_TRUE(gone) << gone.error().Message();
    auto events = target.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "closed") << events.back().dump();
    std::string why;
    if (!ended) {
      why = ended.error().Message();
      if (auto e = errors::As<process::ExitError>(ended.error())) why += "\n" + e->err;
    }
    EXPECT_TRUE(ended) << why;
    ASSERT_EQ(got.size(), size_t(kBytes));
    size_t bad = 0;
    while (bad < got.size() && uint8_t(got[bad]) == uint8_t(bad % 256)) ++bad;
    EXPECT_EQ(bad, got.size()) << "the output differs from byte " << bad;
  }
}

// Keys and a bridge home for paramiko targets, made once for many runs.
struct ParamikoKeys {
  vdktest::TempDir dir;
  BridgesEnded bridges_ended{dir.Path() / "known_hosts"};
  fs::path host = dir.Path() / "host", key = dir.Path() / "id";
  ParamikoKeys() {
    vdktest_ssh::Keygen({"-q", "-t", "ed25519", "-N", "", "-f", host.string()});
    vdktest_ssh::Keygen({"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    std::ofstream(dir.Path() / "known_hosts")
        << "127.0.0.1 " << vdktest::ReadFile(host.string() + ".pub");
  }
};

// A paramiko target with those keys, its files in a directory of its own.
struct ParamikoTarget {
  const ParamikoKeys& keys;
  vdktest::TempDir dir;
  std::optional<vdktest::ParamikoPeer> peer;

  ParamikoTarget(const ParamikoKeys& k, vdktest::ParamikoPeerOptions opts) : keys(k) {
    opts.host_key = keys.host;
    opts.user = "alice";
    opts.client_key = keys.key.string() + ".pub";
    peer.emplace(vdktest::ParamikoPeer::Server(dir.Path(), opts));
  }
  std::string Bridge(const std::string& options) const {
    return BridgeCommand(keys.dir.Path(), peer->Port(), "alice", keys.key,
                         keys.dir.Path() / "known_hosts", options);
  }
};

// The processors this test may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// A target that sends its output, standard error, exit status 7, EOF and
// CLOSE and at once shuts its sending half of TCP (reading on): with ssh and
// the bridge on one processor, where ssh's reading and the bridge's end race
// hardest, every run still ends whole: every byte, the standard error and
// status 7. Runs go several at a time, each pinned to a processor of its
// own, 50 of them or as many as a loaded machine runs in two minutes.
TEST(TargetHangsUp, AtOnceAfterItsCloseEveryRunEndsWhole) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr int64_t kBytes = 1'000'000;
  constexpr int kRuns = 50;
  const std::vector<int> cpus = AllowedCpus();
  const size_t parallel = std::min<size_t>(8, cpus.size());
  struct Outcome {
    std::string failure;  // empty: whole
  };
  std::vector<Outcome> outcomes(kRuns);
  std::atomic<int> next{0};
  const ParamikoKeys keys;
  // The bridge's host key is made once, by a first run of its own.
  {
    ParamikoTarget warm(keys, {.output_bytes = 1});
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "produce"});
  }
  const auto budget = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto run = [&](int cpu) {
    for (int i; std::chrono::steady_clock::now() < budget && (i = next++) < kRuns;) {
      const std::string form = i % 2 ? "--form 1" : "--form 3";
      ParamikoTarget target(keys, {.output_bytes = kBytes,
                                   .stderr_text = "the end\n",
                                   .exit_status = 7,
                                   .shutdown_write = true});
      if (target.peer->Port() <= 0) {
        outcomes[size_t(i)].failure = "no target";
        continue;
      }
      process::Command cmd =
          vdktest_ssh::ThroughProxy("ssh", target.Bridge(form), {"relayed", "produce"});
      cmd.args.insert(cmd.args.begin(), {"-c", std::to_string(cpu), cmd.name});
      cmd.name = "taskset";
      cmd.stdout_sink = process::Sink::Capture();
      cmd.stderr_sink = process::Sink::Capture();
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
      auto r = process::Run(c, cmd);
      cancel();
      (void)target.peer->Wait();
      std::string& why = outcomes[size_t(i)].failure;
      auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
      if (!r && !e) {
        why = r.error().Message();
        continue;
      }
      const int status = r ? 0 : e->status.code;
      const std::string& out = r ? r->out : e->out;
      const std::string& err = r ? r->err : e->err;
      size_t good = 0;
      while (good < out.size() && uint8_t(out[good]) == uint8_t(good % 256)) ++good;
      if (status != 7 || out.size() != size_t(kBytes) || good != out.size() ||
          err.find("the end") == std::string::npos)
        why = form + ": status " + std::to_string(status) + ", " + std::to_string(out.size()) +
              " bytes (" + std::to_string(good) + " good), stderr: " + err;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < parallel; ++w) workers.emplace_back(run, cpus[w]);
  }
  int failed = 0;
  const int ran = std::min(kRuns, next.load());
  EXPECT_GE(ran, 10) << "too few runs to tell";
  for (int i = 0; i < ran; ++i) {
    if (outcomes[size_t(i)].failure.empty()) continue;
    ++failed;
    ADD_FAILURE() << "run " << i << ": " << outcomes[size_t(i)].failure;
  }
  EXPECT_EQ(failed, 0) << "of " << ran << " runs";
  std::printf("%d runs, %d whole\n", ran, ran - failed);
}

// A local client and the target each flood the other with 1,000 requests
// that want a reply, global ones and on the session, at the same time:
// through either relay every reply comes back, in order, with its payload,
// and every request is answered; as they do without the bridge.
TEST(RequestFlood, BothWaysAtOnceEveryReplyInOrder) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr int kRequests = 1000;
  for (std::string form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    const ParamikoKeys keys;
    ParamikoTarget target(keys, {.flood = kRequests});
    ASSERT_GT(target.peer->Port(), 0);
    vdktest::TempDir client_dir;
    auto client =
        vdktest::ParamikoPeer::FloodClient(client_dir.Path(), {.user = "alice",
                                                               .flood = kRequests,
                                                               .proxy_command = target.Bridge(form),
                                                               .key = keys.key});
    auto client_done = client.Wait();
    auto target_done = target.peer->Wait();
    for (auto* side : {&client, &*target.peer}) {
      SCOPED_TRACE(side == &client ? "local client" : "target");
      auto events = side->Events();
      auto flood = std::find_if(events.begin(), events.end(),
                                [](const auto& e) { return e.value("event", "") == "flood"; });
      ASSERT_NE(flood, events.end()) << (events.empty() ? "no events" : events.back().dump());
      EXPECT_EQ(flood->value("global_replies", -1), kRequests) << flood->dump();
      EXPECT_EQ(flood->value("channel_replies", -1), kRequests) << flood->dump();
      EXPECT_TRUE(flood->value("global_in_order", false)) << flood->dump();
      EXPECT_TRUE(flood->value("channel_in_order", false)) << flood->dump();
      EXPECT_EQ(flood->value("answered_global", -1), kRequests) << flood->dump();
      EXPECT_EQ(flood->value("answered_channel", -1), kRequests) << flood->dump();
    }
    EXPECT_TRUE(client_done) << client_done.error().Message();
    EXPECT_TRUE(target_done) << target_done.error().Message();
  }
}

// A ControlMaster through the bridge at control, for the sessions of a
// test; Exit ends it.
struct Master {
  std::string bridge, control;
  std::optional<process::Process> process;

  void Start(const ctx::Context& c) {
    process::Command master = vdktest_ssh::ThroughProxy(
        "ssh", bridge,
        {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control, "-N", "relayed"});
    master.stderr_sink = process::Sink::Capture();
    auto m = process::Start(c, master);
    ASSERT_TRUE(m) << m.error().Message();
    process.emplace(std::move(*m));
    ASSERT_EQ(vdktest::AwaitListeningOrExit(process, control, std::chrono::seconds(20)), "");
  }
  // Runs `ssh relayed command` on the master: "" when it ends with status
  // and printed output, otherwise what it did.
  std::string Run(const ctx::Context& c, const std::string& command, int status,
                  const std::string& output) const {
    process::Command cmd = vdktest_ssh::ThroughProxy(
        "ssh", bridge, {"-o", "ControlPath=" + control, "relayed", command});
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto r = process::Run(c, cmd);
    auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
    if (!r && !e) return r.error().Message();
    const int got = r ? 0 : e->status.code;
    const std::string& out = r ? r->out : e->out;
    if (got == status && out == output) return "";
    return "status " + std::to_string(got) + ", output \"" + out +
           "\", stderr: " + (r ? r->err : e->err);
  }
  void Exit() {
    auto exit = vdktest_ssh::RunThroughProxy(
        "ssh", bridge, {"-o", "ControlPath=" + control, "-O", "exit", "relayed"});
    EXPECT_TRUE(exit) << exit.error().Message();
    if (process) (void)process->Wait();
  }
};

// A master connection (ControlMaster) closes each of its sessions as soon
// as it has the target's EOF, its own EOF sent. A target that sends its
// exit status D ms after its EOF, and answers a CLOSE that came first only
// after the status, still has the status reach each session through either
// relay, as through nc: right behind the EOF (however slow the hand-off in
// the bridge) and long after the master's CLOSE has come, which the bridge
// answers only once the target has closed. Sessions run several at once.
TEST(MasterConnection, AnExitStatusAfterTheEOFReachesEverySession) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr int kSessions = 10;
  constexpr int kAtOnce = 5;
  const ParamikoKeys keys;
  struct Row {
    const char* form;
    int delay_ms;
  } rows[] = {{"--form 3", 0}, {"--form 3", 20},  {"--form 3", 200}, {"--form 3", 1000},
              {"--form 1", 0}, {"--form 1", 200}, {"--form 1", 1000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form) + ", status " + std::to_string(row.delay_ms) +
                 " ms after the EOF");
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(row.delay_ms)});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(90));
    Master master{target.Bridge(row.form), (target.dir.Path() / "cm").string(), std::nullopt};
    ASSERT_NO_FATAL_FAILURE(master.Start(c));
    std::vector<std::string> failures(kSessions);
    for (int first = 0; first < kSessions; first += kAtOnce) {
      std::vector<std::jthread> batch;
      for (int i = first; i < std::min(kSessions, first + kAtOnce); ++i) {
        batch.emplace_back([&, i] {
          const int status = i + 1;
          failures[size_t(i)] =
              master.Run(c, std::to_string(status), status, "ran " + std::to_string(status) + "\n");
        });
      }
    }
    master.Exit();
    (void)target.peer->Wait();
    cancel();
    int lost = 0;
    for (int i = 0; i < kSessions; ++i) {
      if (failures[size_t(i)].empty()) continue;
      ++lost;
      ADD_FAILURE() << "session " << i << ": " << failures[size_t(i)];
    }
    EXPECT_EQ(lost, 0) << "of " << kSessions;
    int close_first = 0;
    for (const auto& e : target.peer->Events()) {
      if (e.value("event", "") == "late_status" && e.value("close_first", false)) ++close_first;
    }
    // A status a second late follows the master's CLOSE, which came first.
    if (row.delay_ms >= 1000) {
      EXPECT_EQ(close_first, kSessions);
    }
  }
}

// A target that sends on a session after its own CLOSE, which RFC 4254 asks
// it not to do: a request that wants a reply or data at once, or a request
// 200 ms later, once the bridge has answered the CLOSE. Through either relay,
// as through nc, that session still ends with its status, another session
// of the same master, which the target ends only after that message, ends
// whole, and the next session opens.
TEST(MasterConnection, AMessageAfterTheTargetsCloseLosesNoOtherSession) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  struct Row {
    const char* form;
    const char* kind;
    int delay_ms;
  } rows[] = {{"--form 3", "request", 0}, {"--form 3", "data", 0}, {"--form 3", "request", 200},
              {"--form 1", "request", 0}, {"--form 1", "data", 0}, {"--form 1", "request", 200}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form) + ", " + row.kind + " " + std::to_string(row.delay_ms) +
                 " ms after the CLOSE");
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0),
                                 .after_close = row.kind,
                                 .after_close_delay = std::chrono::milliseconds(row.delay_ms)});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(90));
    Master master{target.Bridge(row.form), (target.dir.Path() / "cm").string(), std::nullopt};
    ASSERT_NO_FATAL_FAILURE(master.Start(c));
    // The session that outlives the late message: the target ends it only
    // after that message has gone.
    auto survivor =
        std::async(std::launch::async, [&] { return master.Run(c, "wait", 0, "alive\n"); });
    auto waiting = [&] {
      for (const auto& e : target.peer->Events())
        if (e.value("event", "") == "exec" && e.value("command", "") == "wait") return true;
      return false;
    };
    for (int i = 0; i < 600 && !waiting(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(waiting()) << "the surviving session never started";
    EXPECT_EQ(master.Run(c, "5", 5, "ran 5\n"), "") << "the session that sent after its close";
    EXPECT_EQ(survivor.get(), "") << "the other session";
    EXPECT_EQ(master.Run(c, "6", 6, "ran 6\n"), "") << "the next session";
    master.Exit();
    (void)target.peer->Wait();
    cancel();
    int late = 0;
    for (const auto& e : target.peer->Events())
      late += e.value("event", "") == "after_close" && e.value("status", -1) == 5;
    EXPECT_EQ(late, 1) << "the target sent nothing after its close";
  }
}

// A target that sends what RFC 4254 does not allow where it comes, but that
// parses, costs that message alone, as it does through nc to OpenSSH's
// client: data or standard error after its EOF, an answer on a session or
// for the connection to no request, 4 KiB beyond the window the bridge gave
// (sent once that window has stayed spent, the session's output held
// unread until then). The session it came on ends with its status and none
// of what was dropped, another session of the master, open across it, ends
// whole, and the next session opens. A message that does not parse still
// ends the connection, and the master with it.
TEST(MasterConnection, AStrayMessageFromTheTargetCostsNoSession) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  struct Row {
    const char* form;
    const char* kind;
    bool ends;
  } rows[] = {{"--form 3", "data_after_eof", false},  {"--form 3", "stderr_after_eof", false},
              {"--form 3", "past_window", false},     {"--form 3", "channel_success", false},
              {"--form 3", "request_success", false}, {"--form 3", "malformed", true},
              {"--form 1", "data_after_eof", false},  {"--form 1", "past_window", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form) + ", " + row.kind);
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0), .stray = row.kind});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(90));
    Master master{target.Bridge(row.form), (target.dir.Path() / "cm").string(), std::nullopt};
    ASSERT_NO_FATAL_FAILURE(master.Start(c));
    auto seen = [&](const char* event, const char* command) {
      for (const auto& e : target.peer->Events())
        if (e.value("event", "") == event && (!command || e.value("command", "") == command))
          return true;
      return false;
    };
    // The session open across the stray message: the target ends it only
    // once that message has gone.
    auto survivor =
        std::async(std::launch::async, [&] { return master.Run(c, "wait", 0, "alive\n"); });
    for (int i = 0; i < 600 && !seen("exec", "wait"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(seen("exec", "wait")) << "the surviving session never started";
    int out_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    process::Command cmd = vdktest_ssh::ThroughProxy(
        "ssh", master.bridge, {"-o", "ControlPath=" + master.control, "relayed", "5"});
    cmd.stdout_sink = process::Sink::Fd(out_pipe[1]);
    cmd.stderr_sink = process::Sink::Capture();
    auto session = process::Start(c, cmd);
    ::close(out_pipe[1]);
    ASSERT_TRUE(session) << session.error().Message();
    for (int i = 0; i < 1200 && !seen("stray", nullptr); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(seen("stray", nullptr)) << "the target sent nothing stray";
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, size_t(n));
    }
    ::close(out_pipe[0]);
    auto done = session->Wait();
    auto e = done ? nullptr : errors::As<process::ExitError>(done.error());
    ASSERT_TRUE(done || e) << done.error().Message();
    const int status = done ? 0 : e->status.code;
    const std::string& err = done ? done->err : e->err;
    if (row.ends) {
      EXPECT_EQ(status, 255) << err;
      EXPECT_NE(survivor.get(), "") << "the other session ended whole";
      if (master.process) (void)master.process->Wait();
      (void)target.peer->Wait();
      cancel();
      continue;
    }
    EXPECT_EQ(status, 5) << err;
    // Only the window's filler ("w") may come before the command's own
    // output, never what the target sent beyond the window ("x").
    const std::string tail = "ran 5\n";
    const size_t filler = out.size() >= tail.size() ? out.size() - tail.size() : 0;
    EXPECT_EQ(out.substr(filler), tail);
    EXPECT_EQ(out.find_first_not_of('w'), filler) << "what came: " << out.substr(0, 64);
    if (std::string_view(row.kind) != "past_window") {
      EXPECT_EQ(filler, 0u);
    }
    EXPECT_EQ(err.find("late"), std::string::npos) << err;
    EXPECT_EQ(survivor.get(), "") << "the other session";
    EXPECT_EQ(master.Run(c, "6", 6, "ran 6\n"), "") << "the next session";
    master.Exit();
    (void)target.peer->Wait();
    cancel();
  }
}

// A later session of a master reaches the target with its command already
// taken, as the first one does: a target that ends every session still
// without its command whenever another command ends (dropbear does) has it
// so only for the bridge's own turnaround, not for the master's round trip
// as well. The target holds its confirmation of the second session until
// the test has stopped the master: the command must still come, through
// either relay, and the session then ends whole once the master goes on.
TEST(MasterConnection, ALaterSessionsCommandFollowsTheTargetsConfirmationWithoutTheMaster) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  for (const char* form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    const vdktest::TempDir held;
    const fs::path go = held.Path() / "go";
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0), .hold_opens = go});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(90));
    Master master{target.Bridge(form), (target.dir.Path() / "cm").string(), std::nullopt};
    ASSERT_NO_FATAL_FAILURE(master.Start(c));
    EXPECT_EQ(master.Run(c, "1", 1, "ran 1\n"), "") << "the first session";
    auto later = std::async(std::launch::async, [&] { return master.Run(c, "7", 7, "ran 7\n"); });
    auto seen = [&](const char* event, const char* command) {
      for (const auto& e : target.peer->Events())
        if (e.value("event", "") == event && (!command || e.value("command", "") == command))
          return true;
      return false;
    };
    for (int i = 0; i < 600 && !seen("open_held", nullptr); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(seen("open_held", nullptr)) << "the second session never reached the target";
    const pid_t pid = master.process->Pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    { std::ofstream(go.string()) << "go\n"; }
    bool command_came = false;
    for (int i = 0; i < 400 && !(command_came = seen("exec", "7")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(command_came) << "the command waited for the master";
    EXPECT_EQ(later.get(), "") << "the second session";
    master.Exit();
    (void)target.peer->Wait();
    cancel();
  }
}

// A session the target refuses, which the bridge has already confirmed to
// the local ssh: ssh exits 255 with the target's reason, as it does when its
// own open is refused. The first session of a connection (the bridge's own
// session start), and a later one through a master, which goes on.
TEST(MasterConnection, ASessionTheTargetRefusesEndsWithItsReason) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  for (const char* form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    ParamikoTarget target(
        keys, {.late_status = std::chrono::milliseconds(0), .refuse_later_opens = true});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(90));
    Master master{target.Bridge(form), (target.dir.Path() / "cm").string(), std::nullopt};
    ASSERT_NO_FATAL_FAILURE(master.Start(c));
    EXPECT_EQ(master.Run(c, "1", 1, "ran 1\n"), "") << "the first session";
    // No status matches: what the run did comes back.
    const std::string refused = master.Run(c, "7", -1, "");
    EXPECT_EQ(refused.rfind("status 255, output \"\"", 0), 0u) << refused;
    EXPECT_NE(refused.find("administratively prohibited"), std::string::npos) << refused;
    master.Exit();
    (void)target.peer->Wait();
    cancel();
    ParamikoTarget refusing(keys,
                            {.late_status = std::chrono::milliseconds(0), .refuse_opens = true});
    ASSERT_GT(refusing.peer->Port(), 0);
    auto first = vdktest_ssh::RunThroughProxy("ssh", refusing.Bridge(form), {"relayed", "7"});
    ASSERT_FALSE(first) << "the first session ran";
    auto e = errors::As<process::ExitError>(first.error());
    ASSERT_TRUE(e) << first.error().Message();
    EXPECT_EQ(e->status.code, 255);
    EXPECT_EQ(e->out, "");
    EXPECT_NE(e->err.find("channel open failed: administratively prohibited"), std::string::npos)
        << e->err;
  }
}

// dropbear takes a session's data from its open on and drops what comes
// before the command runs: through either relay, the input piped to a
// command reaches it whole in every run, after the command's start, as
// with ssh alone, and so does every file scp copies there. Runs go four at a time (dropbear turns
// away more than a few connections of one address still logging in).
TEST(DropbearTarget, EveryRunsInputReachesTheCommandAfterItsStart) {
  if (!vdktest::DropbearServer::Available()) GTEST_SKIP() << "no dropbear";
  // Made before dropbear, whose sessions write the copies, so that they go
  // once it has ended. dropbear's own mount namespace shares /tmp and the
  // like with this test.
  vdktest::TempDir home;
  vdktest::TempDir copies;
  vdktest::DropbearServer dropbear;
  ASSERT_NO_FATAL_FAILURE(dropbear.Start());
  const fs::path known_hosts = home.Path() / "known_hosts";
  BridgesEnded bridges_ended{known_hosts};
  std::ofstream(known_hosts) << "127.0.0.1 " << dropbear.HostPublicKey() << "\n";
  std::string big(100'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  struct Case {
    const char* name;
    std::string input;
    int runs;
    bool scp = false;  // copied to the target by scp (its SFTP protocol) instead
  } cases[] = {{"six bytes", "abcdef", 24}, {"100 kB", big, 6}, {"scp of 100 kB", big, 8, true}};
  const fs::path upload = home.Path() / "upload";
  std::ofstream(upload, std::ios::binary) << big;
  for (std::string form : {"--form 3", "--form 1"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(form + ", " + tc.name);
      process::Command local;
      local.name = "sha256sum";
      local.stdin_source = process::Stdin::Bytes(tc.input);
      local.stdout_sink = process::Sink::Capture();
      auto want = process::Run(ctx::Background(), local);
      ASSERT_TRUE(want) << want.error().Message();
      const std::string proxy = BridgeCommand(home.Path(), dropbear.Port(), dropbear.User(),
                                              dropbear.ClientKeyPath(), known_hosts, form);
      // The bridge's host key is made once, by a first run of its own.
      (void)vdktest_ssh::RunThroughProxy("ssh", proxy, {"relayed", "true"});
      std::vector<std::string> failures(size_t(tc.runs));
      std::atomic<int> next{0};
      {
        std::vector<std::jthread> workers;
        for (int w = 0; w < 4; ++w)
          workers.emplace_back([&] {
            for (int i; (i = next++) < tc.runs;) {
              const fs::path copy = copies.Path() / (form.substr(7) + "-" + std::to_string(i));
              auto r = tc.scp
                           ? vdktest_ssh::RunThroughProxy(
                                 "scp", proxy, {"-q", upload.string(), "relayed:" + copy.string()})
                           : vdktest_ssh::RunThroughProxy("ssh", proxy, {"relayed", "sha256sum"},
                                                          tc.input);
              if (!r) {
                failures[size_t(i)] = r.error().Message();
                if (auto e = errors::As<process::ExitError>(r.error()))
                  failures[size_t(i)] += ": " + e->err;
              } else if (tc.scp ? vdktest::ReadFile(copy) != big : r->out != want->out) {
                failures[size_t(i)] = tc.scp ? "a different copy" : "digest " + r->out;
              }
            }
          });
      }
      int failed = 0;
      for (int i = 0; i < tc.runs; ++i) {
        if (failures[size_t(i)].empty()) continue;
        ++failed;
        ADD_FAILURE() << "run " << i << ": " << failures[size_t(i)];
      }
      EXPECT_EQ(failed, 0) << "of " << tc.runs << " runs";
    }
  }
}

// A target whose key exchanges come every few kilobytes: a client's 2,000
// requests that want a reply, then its EOF on a session running cat, reach
// sshd before the EOF through either relay, and every one is answered
// before the session closes, as without the bridge.
class RekeyingTarget : public BridgeInterop {
 protected:
  RekeyingTarget() : BridgeInterop({.extra_config = {"RekeyLimit 4K"}}) {}
};

TEST_F(RekeyingTarget, AnEOFFollowsTheRequestsBeforeIt) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr int kRequests = 2000;
  for (std::string form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    vdktest::TempDir dir;
    auto client =
        vdktest::ParamikoPeer::EOFAfterRequestsClient(dir.Path(), {.user = sshd_.User(),
                                                                   .proxy_command = Proxy(form),
                                                                   .key = sshd_.ClientKeyPath(),
                                                                   .command = "cat",
                                                                   .requests = kRequests});
    auto done = client.Wait();
    ASSERT_TRUE(done) << done.error().Message();
    auto events = client.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "eof_after") << events.back().dump();
    EXPECT_EQ(events.back().value("replies", -1), kRequests) << events.back().dump();
    EXPECT_TRUE(events.back().value("closed", false)) << events.back().dump();
  }
}

// Waits until the flooding target has begun its flood: "" then, else what
// went wrong (the target's error, or the context's end first).
std::string AwaitFloodStart(vdktest::ParamikoPeer& peer, const ctx::Context& c) {
  while (!c.Done()) {
    for (const auto& e : peer.Events()) {
      const std::string event = e.value("event", "");
      if (event == "unread_flood_start") return "";
      if (event == "error") return e.dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the flood never started";
}

// The bridge command `bridge` ("env HOME=... program ...") with what a
// sanitizer build keeps back for its own checks held small: its quarantine
// of freed memory and, under clang, the stack frames it moves to the heap
// of each thread to catch their use after return (some megabytes per relay
// thread). That is the sanitizer's memory, not the bridge's.
std::string MeasurableBridge(const std::string& bridge) {
  return "env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1:"
         "thread_local_quarantine_size_kb=64:detect_stack_use_after_return=0 " +
         bridge.substr(bridge.find(' ') + 1);
}

// The largest of sample() taken every 100 ms for `span`.
double PeakOver(std::chrono::milliseconds span, const std::function<double()>& sample) {
  double peak = 0;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, sample());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return peak;
}

// A target that reads nothing more and floods requests: the bridge's own
// answers (to host key announcements), global requests relayed to ssh, and
// requests on the session with either relay; and, with ssh stopped, global
// requests nobody answers. The bridge stops reading from the target once
// it holds its bound, as the network would hold the target back: its
// memory stays flat. The floods run side by side.
TEST(UnreadingTarget, AFloodLeavesTheBridgesMemoryFlat) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr double kSeconds = 12;
  struct Case {
    const char* name;
    std::string kind;
    bool want_reply;
    std::string form;
    bool stop_ssh;
    int payload;
  } cases[] = {
      {"host key announcements", "hostkeys", true, "--form 3", false, 0},
      {"global requests", "global", true, "--form 3", false, 0},
      {"session requests, default relay", "channel", true, "--form 3", false, 0},
      {"session requests, first relay", "channel", true, "--form 1", false, 0},
      {"global requests to a stopped ssh", "global", false, "--form 3", true, 1},
  };
  struct Outcome {
    double start_kib = 0, peak_kib = 0;
    int64_t sent = -1;
    std::string failure;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  const ParamikoKeys keys;
  // The bridge's host key is made once, by a first run of its own.
  {
    ParamikoTarget warm(keys, {.output_bytes = 1});
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "produce"});
  }
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
      runs.emplace_back([&, i] {
        const Case& tc = cases[i];
        Outcome& o = outcomes[i];
        ParamikoTarget target(keys, {.unread_flood = tc.kind,
                                     .unread_flood_want_reply = tc.want_reply,
                                     .unread_flood_seconds = kSeconds,
                                     .unread_flood_payload = tc.payload});
        if (target.peer->Port() <= 0) {
          o.failure = "no target";
          return;
        }
        process::Command cmd = vdktest_ssh::ThroughProxy(
            "ssh", MeasurableBridge(target.Bridge(tc.form)), {"relayed", "flood"});
        cmd.stdout_sink = process::Sink::Discard();
        cmd.stderr_sink = process::Sink::Discard();
        auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
        auto ssh = process::Start(c, cmd);
        if (!ssh) {
          o.failure = ssh.error().Message();
          return;
        }
        const pid_t pid = ssh->Pid();
        auto bridge_kib = [&] {
          double kib = 0;
          for (pid_t p : vdktest::DescendantsOf(pid))
            kib = std::max(kib, vdktest::StatusKiB(p, "VmRSS:"));
          return kib;
        };
        // Flat means no growth once the bridge holds its bound: the memory
        // it starts from is taken a second and a half into the flood, which
        // is counted from the target's start of it, since a busy machine
        // may take far longer than usual to get there.
        o.failure = AwaitFloodStart(*target.peer, c);
        if (!o.failure.empty()) {
          (void)ssh->Signal(SIGKILL);
          (void)ssh->Wait();
          (void)target.peer->Wait();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        o.start_kib = bridge_kib();
        if (tc.stop_ssh) ::kill(pid, SIGSTOP);
        o.peak_kib = PeakOver(std::chrono::milliseconds(int(kSeconds * 1000) - 1000), bridge_kib);
        if (tc.stop_ssh) ::kill(pid, SIGCONT);
        // The target, held back, ends once the bridge has.
        (void)ssh->Signal(SIGKILL);
        (void)ssh->Wait();
        (void)target.peer->Wait();
        for (const auto& e : target.peer->Events()) {
          if (e.value("event", "") == "unread_flood") o.sent = e.value("sent", int64_t(-1));
          if (e.value("event", "") == "error") o.failure = e.dump();
        }
        cancel();
      });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.failure.empty()) << o.failure;
    EXPECT_GT(o.sent, 0);
    EXPECT_GT(o.start_kib, 0);
    EXPECT_LT(o.peak_kib - o.start_kib, 20 * 1024)
        << "from " << o.start_kib / 1024 << " MiB to " << o.peak_kib / 1024 << " MiB, " << o.sent
        << " requests sent";
    std::printf("%s: %.1f MiB to %.1f MiB, %lld requests sent\n", cases[i].name, o.start_kib / 1024,
                o.peak_kib / 1024, static_cast<long long>(o.sent));
  }
}

// A target that reads nothing more and floods requests of 30 kB on every
// session of one master connection: what the bridge holds of them has one
// bound for the connection, however many sessions, and the target is held
// back once it is reached. What the bridge's memory grows by is that bound
// and what the relay threads of each session take (much more under a
// sanitizer, whose allocator keeps memory per thread).
TEST(UnreadingTarget, AFloodOnEverySessionOfAMasterLeavesTheBridgesMemoryFlat) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr double kSeconds = 16;
  struct Case {
    const char* name;
    std::string form;
    int sessions;
  } cases[] = {
      {"one session, default relay", "--form 3", 1},
      {"50 sessions, default relay", "--form 3", 50},
      {"50 sessions, first relay", "--form 1", 50},
  };
  struct Outcome {
    double start_kib = 0, peak_kib = 0, threads = 0;
    int64_t sent = -1;
    std::string failure;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  const ParamikoKeys keys;
  {
    ParamikoTarget warm(keys, {.output_bytes = 1});
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "produce"});
  }
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
      runs.emplace_back([&, i] {
        const Case& tc = cases[i];
        Outcome& o = outcomes[i];
        ParamikoTarget target(keys, {.unread_flood = "channel",
                                     .unread_flood_seconds = kSeconds,
                                     .unread_flood_payload = 30'000,
                                     .unread_flood_sessions = tc.sessions});
        if (target.peer->Port() <= 0) {
          o.failure = "no target";
          return;
        }
        const std::string proxy = MeasurableBridge(target.Bridge(tc.form));
        vdktest::TempDir control_dir;
        const fs::path control = control_dir.Path() / "master";
        const std::string control_path = "ControlPath=" + control.string();
        auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(90));
        auto started = process::Start(
            c, vdktest_ssh::ThroughProxy(
                   "ssh", proxy, {"-o", "ControlMaster=yes", "-o", control_path, "-N", "relayed"}));
        if (!started) {
          o.failure = started.error().Message();
          return;
        }
        std::optional<process::Process> master(std::move(*started));
        std::vector<process::Process> sessions;
        auto stop_all = [&] {
          for (auto& s : sessions) (void)s.Signal(SIGKILL);
          if (master) (void)master->Signal(SIGKILL);
          for (auto& s : sessions) (void)s.Wait();
          if (master) (void)master->Wait();
          (void)target.peer->Wait();
        };
        if (std::string why =
                vdktest::AwaitListeningOrExit(master, control, std::chrono::seconds(30));
            !why.empty()) {
          o.failure = "the master: " + why;
          stop_all();
          return;
        }
        for (int s = 0; s < tc.sessions; ++s) {
          auto p = process::Start(
              c, vdktest_ssh::ThroughProxy("ssh", proxy, {"-o", control_path, "relayed", "flood"}));
          if (!p) {
            o.failure = p.error().Message();
            break;
          }
          sessions.push_back(std::move(*p));
        }
        o.failure = AwaitFloodStart(*target.peer, c);
        if (!o.failure.empty()) {
          stop_all();
          return;
        }
        auto bridge_kib = [&] {
          double kib = 0;
          for (pid_t p : vdktest::DescendantsOf(master->Pid())) {
            const double anon = vdktest::StatusKiB(p, "RssAnon:");
            if (anon <= kib) continue;
            kib = anon;
            o.threads = std::max(o.threads, vdktest::StatusKiB(p, "Threads:"));
          }
          return kib;
        };
        o.start_kib = bridge_kib();
        o.peak_kib = PeakOver(std::chrono::milliseconds(int(kSeconds * 1000) - 1000), bridge_kib);
        stop_all();
        for (const auto& e : target.peer->Events())
          if (e.value("event", "") == "unread_flood") o.sent = e.value("sent", int64_t(-1));
        cancel();
      });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.failure.empty()) << o.failure;
    EXPECT_GT(o.start_kib, 0);
    // One bound for the connection, plus what a sanitizer's allocator keeps
    // per thread (about 0.15 MiB for each of some 300 relay threads at 50
    // sessions, when the machine is idle and the flood fast); a bound per
    // channel would hold 4 MiB for each flooded session.
    EXPECT_LT(o.peak_kib - o.start_kib, 64 * 1024)
        << "from " << o.start_kib / 1024 << " MiB to " << o.peak_kib / 1024 << " MiB";
    std::printf("%s: %.1f MiB to %.1f MiB anonymous, up to %.0f threads, %lld requests sent\n",
                cases[i].name, o.start_kib / 1024, o.peak_kib / 1024, o.threads,
                static_cast<long long>(o.sent));
  }
}

// What /proc shows of a bridge: its threads, its mappings (each thread's
// stack and guard page among them until it is joined), its open
// descriptors and its resident size.
struct BridgeFigures {
  double threads = 0, maps = 0, fds = 0, rss_kib = 0;
};

BridgeFigures FiguresOf(pid_t pid) {
  return {vdktest::StatusKiB(pid, "Threads:"), double(vdktest::MappingCount(pid)),
          double(vdktest::DescriptorCount(pid)), vdktest::StatusKiB(pid, "VmRSS:")};
}

// The bridge below the master ssh (pid): the process of the test bridge
// program, which sh and env exec into; 0 while there is none.
pid_t BridgeBelow(pid_t master) {
  return vdktest::DescendantRunning(master, PROXYCOMMAND_TEST_BRIDGE);
}

// The bridge's figures once it has settled: no thread has come or gone in
// the last second (the channels that ended have let go of it), or c ended.
BridgeFigures Settled(pid_t bridge, const ctx::Context& c) {
  BridgeFigures f = FiguresOf(bridge);
  auto since = std::chrono::steady_clock::now();
  while (!c.Done() && std::chrono::steady_clock::now() - since < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const BridgeFigures now = FiguresOf(bridge);
    if (now.threads != f.threads) since = std::chrono::steady_clock::now();
    f = now;
  }
  return f;
}

// A master connection (ssh -N, ControlMaster, its log in a file) to a late-status paramiko
// target through the bridge, and its sessions.
struct LoggedMaster {
  const ParamikoTarget& target;
  std::string proxy;
  vdktest::TempDir control_dir;
  std::string control = (control_dir.Path() / "cm").string();
  fs::path log = control_dir.Path() / "master.log";  // what the master ssh reports
  std::optional<process::Process> ssh;

  LoggedMaster(const ctx::Context& c, const ParamikoTarget& t, const std::string& bridge)
      : target(t), proxy(bridge) {
    auto m = process::Start(
        c, vdktest_ssh::ThroughProxy("ssh", proxy,
                                     {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control,
                                      "-E", log.string(), "-N", "relayed"}));
    if (!m) return;
    ssh.emplace(std::move(*m));
    if (std::string why = vdktest::AwaitListeningOrExit(ssh, control, std::chrono::seconds(60));
        !why.empty()) {
      ADD_FAILURE() << "the master: " << why;
    }
  }
  ~LoggedMaster() {
    if (!ssh) return;
    (void)vdktest_ssh::RunThroughProxy("ssh", proxy,
                                       {"-o", "ControlPath=" + control, "-O", "exit", "relayed"});
    (void)ssh->Wait();
  }
  bool Up() const { return ssh && fs::exists(control); }
  // A session running command through the master: its output, or what
  // went wrong. One the master cannot open fails, rather than going on to
  // a connection of its own (the target takes only one).
  errors::Result<process::Output> Session(const ctx::Context& c, const std::string& command) {
    process::Command cmd = vdktest_ssh::ThroughProxy(
        "ssh", "false", {"-o", "ControlPath=" + control, "relayed", command});
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    return process::Run(c, cmd);
  }
  // n sessions, several at once, each running its number; what went wrong
  // with any of them ("" when all ran).
  std::string Sessions(const ctx::Context& c, int n, int at_once) {
    std::atomic<int> next{0};
    std::mutex mu;
    std::string failure;
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < at_once; ++w)
        workers.emplace_back([&] {
          for (int i; (i = next++) < n;) {
            const std::string status = std::to_string(i % 100 + 1);
            auto r = Session(c, status);
            auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
            if (e && e->status.code == std::stoi(status) && e->out == "ran " + status + "\n")
              continue;
            std::lock_guard lock(mu);
            if (failure.empty())
              failure = "session " + std::to_string(i) + ": " +
                        (e   ? "status " + std::to_string(e->status.code) + ", " + e->err
                         : r ? "status 0"
                             : r.error().Message());
          }
        });
    }
    return failure;
  }
};

// A LoggedMaster through the bridge with options and its thread seam
// (--thread-seam, a file in the target's directory), and the seam's
// signals (see test_bridge.cpp), each waited for until the bridge has
// acknowledged it.
struct SeamedMaster : LoggedMaster {
  fs::path seam;
  pid_t bridge = 0;

  SeamedMaster(const ctx::Context& c, const ParamikoTarget& t, const std::string& options)
      : LoggedMaster(c, t,
                     t.Bridge(options + " --thread-seam " + (t.dir.Path() / "seam").string())),
        seam(t.dir.Path() / "seam") {
    if (Up()) bridge = BridgeBelow(ssh->Pid());
  }
  // Every n-th thread start from now on fails (0: none).
  void FailEvery(const ctx::Context& c, int n) {
    Signal(c, SIGRTMIN + n, 0, "every " + std::to_string(n) + "\n");
  }
  // The n-th start from now on fails, and only that one (0: none).
  void RefuseOneStart(const ctx::Context& c, int n) {
    Signal(c, SIGRTMIN + 10 + n, 0, text::Sprintf("once %02d\n", n));
  }
  // The bridge is held to n threads (0: no limit).
  void HoldToThreads(const ctx::Context& c, int n) {
    Signal(c, SIGRTMIN + 26, n, "limit " + std::to_string(n) + "\n");
  }
  // The k-th start of role from now on fails, and only that one: a role
  // of a session's starts (see test_bridge.cpp).
  void RefuseOneStartOf(const ctx::Context& c, std::string_view role, int k) {
    const std::string_view roles[] = {kSessionThreads, kRelayThreads, ssh::ReplyQueue::kThreadRole};
    const int r = int(std::find(std::begin(roles), std::end(roles), role) - std::begin(roles));
    ASSERT_LT(r, 3) << role;
    Signal(c, SIGRTMIN + 27, 100 * r + k, text::Sprintf("role %d %02d\n", r, k));
  }

 private:
  void Signal(const ctx::Context& c, int sig, int value, const std::string& ack) {
    ::sigqueue(bridge, sig, sigval{.sival_int = value});
    while (!c.Done() && vdktest::ReadFile(seam).find(ack) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

// Many channels come and go on one connection: sessions through a master
// (each session a channel of the bridge's connection to the target) and
// channels the target opens that the local ssh refuses. Once they have
// ended, the bridge has what it had before them: its threads, its mappings
// (a thread that ended and was never joined keeps its 8 MiB stack mapped),
// its descriptors and its resident memory, within what an allocator keeps.
// Address space the allocator reserves and never touches (an arena more
// for threads that ran at once on a busy machine) is no part of it.
TEST(MasterConnection, ChannelsThatEndedLeaveTheBridgeAsItWas) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  struct Row {
    const char* name;
    const char* form;
    int sessions;
    int refused_opens;  // by the target, in one session
  } rows[] = {
      {"1,000 channels the target opens, refused", "--form 3", 0, 1000},
      {"400 sessions, default relay", "--form 3", 400, 0},
      {"400 sessions, first relay", "--form 1", 400, 0},
  };
  const ParamikoKeys keys;
  {
    ParamikoTarget warm(keys, {.output_bytes = 1});
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "produce"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0)});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(4));
    LoggedMaster master(c, target, MeasurableBridge(target.Bridge(row.form)));
    ASSERT_TRUE(master.Up());
    const pid_t bridge = BridgeBelow(master.ssh->Pid());
    ASSERT_GT(bridge, 0);
    // The first sessions bring the caches of the allocator and the thread
    // library up.
    ASSERT_EQ(master.Sessions(c, 20, 4), "");
    const BridgeFigures before = Settled(bridge, c);
    if (row.sessions > 0) {
      EXPECT_EQ(master.Sessions(c, row.sessions, 4), "");
    }
    if (row.refused_opens > 0) {
      auto r = master.Session(c, "open " + std::to_string(row.refused_opens));
      ASSERT_TRUE(r) << r.error().Message() << "\ntarget: "
                     << (target.peer->Events().empty() ? "" : target.peer->Events().back().dump());
      EXPECT_EQ(r->out, "refused " + std::to_string(row.refused_opens) + "\nran open " +
                            std::to_string(row.refused_opens) + "\n");
    }
    // The last channels' threads end and are joined in their own time, which
    // a loaded machine may take: waited for, within the test's deadline.
    const auto back = [&](const BridgeFigures& f) {
      // Two mappings for each channel's thread if they were kept.
      return f.threads <= before.threads + 2 && f.maps - before.maps < 100 &&
             f.fds <= before.fds + 2;
    };
    const BridgeFigures after = vdktest::SettleWithin(
        c, [&] { return FiguresOf(bridge); }, back);
    std::printf(
        "%s: threads %.0f to %.0f, mappings %.0f to %.0f, descriptors %.0f to %.0f, RSS %.1f to "
        "%.1f MiB\n",
        row.name, before.threads, after.threads, before.maps, after.maps, before.fds, after.fds,
        before.rss_kib / 1024, after.rss_kib / 1024);
    EXPECT_LE(after.threads, before.threads + 2);
    EXPECT_LT(after.maps - before.maps, 100);
    EXPECT_LE(after.fds, before.fds + 2);
    EXPECT_LT(after.rss_kib - before.rss_kib, 12 * 1024);
    EXPECT_TRUE(master.Up());
  }
}

// A channel for which the bridge cannot start a thread fails alone: with
// no start granted, the local ssh's session is refused with the reason;
// with every seventh start refused, wherever in a channel's relay that falls,
// each session ends (whole, or failed), the master and its connection live
// on, channels the target opens meanwhile are each answered; and once
// threads can be had again sessions and the target's opens run as before.
// As a process out of threads should, not by ending.
TEST(MasterConnection, AChannelNoThreadCanRelayFailsAloneAndTheConnectionGoesOn) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  {
    ParamikoTarget warm(keys, {.output_bytes = 1});
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "produce"});
  }
  for (std::string form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0)});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(3));
    SeamedMaster master(c, target, form);
    ASSERT_TRUE(master.Up());
    ASSERT_GT(master.bridge, 0);
    ASSERT_EQ(master.Sessions(c, 2, 2), "");
    master.FailEvery(c, 1);
    for (int i = 0; i < 3; ++i) {
      auto refused = master.Session(c, "7");
      ASSERT_FALSE(refused);
      auto e = errors::As<process::ExitError>(refused.error());
      ASSERT_TRUE(e) << refused.error().Message();
      EXPECT_EQ(e->status.code, 255) << e->err;
      // The session has the bridge's refusal and its reason.
      EXPECT_NE(e->err.find("channel open failed: resource shortage: starting a task: cannot "
                            "start a thread"),
                std::string::npos)
          << e->err;
    }
    EXPECT_TRUE(master.Up());
    master.FailEvery(c, 7);
    int whole = 0;
    for (int i = 0; i < 12; ++i) {
      const std::string status = std::to_string(i + 1);
      auto r = master.Session(c, status);
      auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
      // Ended, one way or the other, and not by the test's deadline.
      ASSERT_TRUE(e) << (r ? "status 0" : r.error().Message());
      if (e->status.code == i + 1 && e->out == "ran " + status + "\n") ++whole;
    }
    (void)master.Session(c, "open 20");
    EXPECT_TRUE(master.Up()) << "whole sessions: " << whole;
    master.FailEvery(c, 0);
    EXPECT_EQ(master.Sessions(c, 4, 2), "");
    auto opened = master.Session(c, "open 3");
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->out, "refused 3\nran open 3\n");
    EXPECT_EQ(vdktest::ReadFile(master.seam), "every 1\nevery 7\nevery 0\n");
    std::printf("%s: %d of 12 sessions whole with every seventh thread start refused\n",
                form.c_str(), whole);
  }
}

// The bridge's first session, confirmed to the local ssh before its relay
// starts, that no thread can relay: it ends with the reason, as a later
// session's refused open does, and the connection goes on.
TEST(MasterConnection, AFirstSessionNoThreadCanRelayEndsWithTheReason) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0)});
  ASSERT_GT(target.peer->Port(), 0);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(2));
  SeamedMaster master(c, target, "--form 3");
  ASSERT_TRUE(master.Up());
  ASSERT_GT(master.bridge, 0);
  master.RefuseOneStartOf(c, kSessionThreads, 1);
  auto r = master.Session(c, "3");
  ASSERT_FALSE(r) << "the first session ran";
  auto e = errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e) << r.error().Message();
  EXPECT_EQ(e->status.code, 255);
  EXPECT_NE(e->err.find("channel open failed: resource shortage: starting a task: cannot start a "
                        "thread"),
            std::string::npos)
      << e->err;
  EXPECT_TRUE(master.Up());
  EXPECT_EQ(master.Sessions(c, 2, 1), "");
}

// A target that serves a master's first session and then answers none of
// the next 50 session opens, neither confirming nor refusing them, while
// the rest of the connection goes on. Sessions whose ssh clients end while
// their opens wait leave the bridge as it was: their tasks end and every
// thread they held is given back. A session after them is served, through
// either relay, with the bridge held to a few threads more than it had
// before them, fewer than those sessions held while they waited; and when
// the target confirms their opens after all, the bridge closes each at
// once and sends nothing else on them.
TEST(MasterConnection, SessionsWhoseClientsEndWhileTheTargetIsSilentGiveBackTheirThreads) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  constexpr int kSilent = 50;
  const ParamikoKeys keys;
  {
    ParamikoTarget warm(keys, {.output_bytes = 1});
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "produce"});
  }
  for (std::string form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    const vdktest::TempDir answer_dir;
    const fs::path answer = answer_dir.Path() / "answer";
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0),
                                 .silent_opens = kSilent,
                                 .answer_silent = answer});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(3));
    SeamedMaster master(c, target, form);
    ASSERT_TRUE(master.Up());
    const pid_t bridge = master.bridge;
    ASSERT_GT(bridge, 0);
    ASSERT_EQ(master.Sessions(c, 1, 1), "");
    const BridgeFigures before = Settled(bridge, c);
    auto events = [&](std::string_view name) {
      int n = 0;
      for (const auto& e : target.peer->Events()) n += e.value("event", "") == name;
      return n;
    };
    std::vector<process::Process> clients;
    for (int i = 0; i < kSilent; ++i) {
      process::Command cmd = vdktest_ssh::ThroughProxy(
          "ssh", "false", {"-o", "ControlPath=" + master.control, "relayed", "5"});
      auto p = process::Start(c, cmd);
      ASSERT_TRUE(p) << p.error().Message();
      clients.push_back(std::move(*p));
    }
    while (!c.Done() && events("open_silent") < kSilent)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(events("open_silent"), kSilent);
    const double waiting = FiguresOf(bridge).threads;
    for (auto& p : clients) (void)p.Signal(SIGTERM);
    for (auto& p : clients) (void)p.Wait();
    // Given back once the master has closed the sessions of its clients.
    const double after = vdktest::SettleWithin(
        c, [&] { return FiguresOf(bridge).threads; },
        [&](double threads) { return threads <= before.threads + 4; });
    EXPECT_LE(after, before.threads + 4) << "while they waited: " << waiting;
    master.HoldToThreads(c, int(before.threads) + 24);
    auto later = master.Session(c, "6");
    auto e = later ? nullptr : errors::As<process::ExitError>(later.error());
    ASSERT_TRUE(e) << (later ? "status 0" : later.error().Message());
    EXPECT_EQ(e->status.code, 6) << e->err;
    EXPECT_EQ(e->out, "ran 6\n");
    master.HoldToThreads(c, 0);
    { std::ofstream(answer.string()) << "answer\n"; }
    while (!c.Done() && events("silent_closed") < kSilent)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events("silent_confirmed"), kSilent);
    EXPECT_EQ(events("silent_closed"), kSilent)
        << (target.peer->Events().empty() ? "" : target.peer->Events().back().dump());
    EXPECT_EQ(events("silent_message"), 0) << "sent on a session nobody waited for";
    EXPECT_EQ(master.Sessions(c, 2, 2), "");
    EXPECT_TRUE(master.Up());
    std::printf(
        "%s: %.0f threads before, %.0f while %d sessions waited, %.0f once their clients "
        "ended\n",
        form.c_str(), before.threads, waiting, kSilent, after);
  }
}

// What a session comes to when one start of its bridge is refused: it runs
// whole (the start's caller stands in for the thread), the bridge ends
// before it serves the session and says why on its standard error, or the
// session alone is refused, with the reason on its own standard error.
// kWholeOrBridge: whole when the session's offer has come before the start
// would be needed (the early queue's wait takes an offer that waits
// already, without the deadline timer), else as kBridge.
enum class Refused { kWhole, kBridge, kSession, kWholeOrBridge };

// One start refused, by its role and its place among the starts of that
// role, and what the session then comes to.
struct RefusedStart {
  const char* role;
  int k;
  Refused outcome;
};

std::string NameOf(const RefusedStart& s) { return text::Sprintf("%s %d", s.role, s.k); }

// Each relay form, as the test bridge's option, and the threads its relay
// secures.
struct RelayForm {
  const char* options;
  int relay_threads;
};
constexpr RelayForm kRelayForms[] = {{"--form 3", int(Proxy2::kThreads)},
                                     {"--form 1", int(ProxiedChannel::kThreads)}};

// The starts a session makes after the bridge's own: its task, each thread
// of its relay (relay_threads) and the first few of its reply queues.
std::vector<RefusedStart> SessionStarts(int relay_threads) {
  std::vector<RefusedStart> starts = {{kSessionThreads, 1, Refused::kSession}};
  for (int k = 1; k <= relay_threads; ++k) starts.push_back({kRelayThreads, k, Refused::kSession});
  for (int k = 1; k <= 3; ++k) starts.push_back({ssh::ReplyQueue::kThreadRole, k, Refused::kWhole});
  return starts;
}

// Checks a session (running command, which prints "ran COMMAND" and ends
// with status 100 + n) against what a refused start should bring: the
// session's output and status, or its refusal with the reason, its command
// never having reached the target. r is how the session's ssh ended.
void ExpectOutcome(const RefusedStart& start, const errors::Result<process::Output>& r,
                   const std::string& command, const vdktest::ParamikoPeer& target) {
  auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e) << (r ? "status 0" : r.error().Message());
  if (start.outcome == Refused::kWhole ||
      (start.outcome == Refused::kWholeOrBridge && e->status.code == std::stoi(command))) {
    EXPECT_EQ(e->status.code, std::stoi(command)) << e->err;
    EXPECT_EQ(e->out, "ran " + command + "\n");
    return;
  }
  EXPECT_EQ(e->status.code, 255) << e->err;
  EXPECT_EQ(e->out, "");
  EXPECT_NE(e->err.find("cannot start a thread"), std::string::npos) << e->err;
  // Refused on the session itself, by the bridge that goes on (or ends only
  // once it has said so there).
  if (start.outcome == Refused::kSession) {
    EXPECT_NE(e->err.find("channel open failed: resource shortage: "), std::string::npos) << e->err;
  }
  for (const auto& ev : target.Events())
    EXPECT_FALSE(ev.value("event", "") == "exec" && ev.value("command", "") == command)
        << "the refused session's command reached the target";
}

// How a lone session comes out when the K-th start of a role is refused:
// `first` for the starts up to the `through`-th, `then` for those past it.
struct RoleStarts {
  const char* role;
  Refused first;
  int through;
  Refused then;
  Refused At(int k) const { return k <= through ? first : then; }
};

// Past this many starts of one role the walk stops: a role that never runs
// out of starts is a fault of its own.
constexpr int kMaxRoleStarts = 64;

// A lone ssh whose bridge is refused a thread at any one point from its
// own start on, each start named by its role: its dial, its server and own
// tasks, the deadline timer, the group's joining thread, its first
// session's task, each thread of that session's relay and the starts of
// the reply queues. Every thread that can end the session is secured
// before anything of it but its open goes to the target: the bridge's own
// tasks before the session's task starts (a refusal there ends the bridge,
// and the session is told so first), the relay's threads before the first
// request. Refused there, the session ends with status 255 and the reason,
// its command never having reached the target; past them (the reply queues,
// whose callers stand in for them; the group's joining thread) it ends
// whole. Each role's starts are walked from its first until one is no
// longer met (the session then ran whole, nothing refused), so a start
// added later is refused too, through either relay.
TEST(LoneSession, RefusedAThreadAtAnyOnePointSaysWhyAndNeverRunsItsCommand) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  const vdktest::ParamikoPeerOptions opts{.late_status = std::chrono::milliseconds(0)};
  {
    // The bridge's host key is made once, by a first run of its own.
    ParamikoTarget warm(keys, opts);
    (void)vdktest_ssh::RunThroughProxy("ssh", warm.Bridge(""), {"relayed", "1"});
  }
  constexpr int kAll = kMaxRoleStarts;
  const RoleStarts roles[] = {
      // The dial's: the target client's closer, its connection.
      {kDialThreads, Refused::kBridge, kAll, Refused::kBridge},
      // The server's: the watch of standard input, the local side's
      // connection, the clean-up, the request service; then, once the
      // session has come, the two global request services and the routing
      // of the target's channels.
      {kServerThreads, Refused::kBridge, 4, Refused::kSession},
      {conc::Group::kReaperThreadRole, Refused::kWhole, kAll, Refused::kWhole},
      {ctx::kTimerThreadRole, Refused::kWholeOrBridge, kAll, Refused::kWholeOrBridge},
      {kSessionThreads, Refused::kSession, kAll, Refused::kSession},
      {kRelayThreads, Refused::kSession, kAll, Refused::kSession},
      {ssh::ReplyQueue::kThreadRole, Refused::kWhole, kAll, Refused::kWhole},
  };
  for (const RelayForm& form : kRelayForms) {
    SCOPED_TRACE(form.options);
    int runs = 0;  // numbers each run's command
    for (const RoleStarts& role : roles) {
      int k = 1;
      for (;; ++k) {
        const RefusedStart start{role.role, k, role.At(k)};
        SCOPED_TRACE(NameOf(start) + " refused");
        ParamikoTarget target(keys, opts);
        ASSERT_GT(target.peer->Port(), 0);
        const fs::path done = target.dir.Path() / "done";
        const std::string command = std::to_string(100 + runs++);
        auto r = vdktest_ssh::RunThroughProxy(
            "ssh",
            target.Bridge(text::Sprintf("%s --done %s --refuse-role %s %d", form.options,
                                        text::ShellQuote(done.string()),
                                        text::ShellQuote(start.role), start.k)),
            {"relayed", command});
        (void)target.peer->Wait();
        // The bridge may still be on its way out once ssh has gone, its
        // file not made yet; its last line says "met" or "unmet".
        auto said_so_far = [&] {
          return fs::exists(done) ? vdktest::ReadFile(done) : std::string();
        };
        auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(1));
        while (!c.Done() && !said_so_far().ends_with("met\n"))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string said = said_so_far();
        if (said.ends_with("\nunmet\n")) {
          EXPECT_GT(k, 1) << "no start of " << role.role << " is met";
          ExpectOutcome({role.role, k, Refused::kWhole}, r, command, *target.peer);
          break;
        }
        ASSERT_TRUE(said.ends_with("\nmet\n")) << "the bridge did not end: " << said;
        ExpectOutcome(start, r, command, *target.peer);
        if (k > kMaxRoleStarts) {
          ADD_FAILURE() << role.role << " has more than " << kMaxRoleStarts << " starts";
          break;
        }
      }
      std::printf("%s: %d starts of %s\n", form.options, k - 1, role.role);
    }
  }
}

// A session through a master refused a thread at any one point of its
// start, each named by its role. Its own task and each thread of its relay
// are secured before anything of it but its open goes to the target:
// refused there, it fails with the reason on its standard error (status
// 255), its command never having reached the target. Past them (the reply
// queues' threads, which their callers stand in for) it ends whole. Either
// way the master lives on. Each start a session makes is refused in turn,
// on its own, through either relay.
TEST(MasterConnection, ASessionRefusedAThreadAtAnyOnePointSaysWhyAndNeverRunsItsCommand) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  for (const RelayForm& form : kRelayForms) {
    SCOPED_TRACE(form.options);
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0)});
    ASSERT_GT(target.peer->Port(), 0);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(3));
    SeamedMaster master(c, target, form.options);
    ASSERT_TRUE(master.Up());
    ASSERT_GT(master.bridge, 0);
    ASSERT_EQ(master.Sessions(c, 2, 1), "");
    const std::vector<RefusedStart> starts = SessionStarts(form.relay_threads);
    for (size_t n = 0; n < starts.size(); ++n) {
      const RefusedStart& start = starts[n];
      SCOPED_TRACE(NameOf(start) + " refused");
      master.RefuseOneStartOf(c, start.role, start.k);
      const std::string command = std::to_string(100 + n);
      ExpectOutcome(start, master.Session(c, command), command, *target.peer);
      ASSERT_TRUE(master.Up());
    }
    master.RefuseOneStart(c, 0);
    EXPECT_EQ(master.Sessions(c, 4, 2), "");
  }
}

// Whether pid is a process that has not ended (a zombie has).
bool Running(pid_t pid) {
  const std::string stat = vdktest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A ControlPersist master through the bridge whose target ends the
// connection (crashed, restarted, or given up on an assertion of its own,
// as dropbear does) while sessions run on it one after another: the master
// goes at the next session, as through nc, and no more than that one fails
// after the target's end; a master kept on after its target would refuse
// each session that comes meanwhile.
TEST(MasterConnection, ATargetThatEndsTheConnectionTakesTheMasterWithItAtOnce) {
  if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  const ParamikoKeys keys;
  for (std::string form : {"--form 3", "--form 1"}) {
    SCOPED_TRACE(form);
    ParamikoTarget target(keys, {.late_status = std::chrono::milliseconds(0)});
    ASSERT_GT(target.peer->Port(), 0);
    vdktest::TempDir control_dir;
    const std::string control = (control_dir.Path() / "cm").string();
    const std::string log = (control_dir.Path() / "master.log").string();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(2));
    // Each session through the master alone: once it is gone, none makes a
    // connection of its own (the target takes only one).
    auto session = [&](const std::string& command, bool start_master = false) {
      process::Command cmd = vdktest_ssh::ThroughProxy(
          "ssh", start_master ? target.Bridge(form) : "false",
          {"-o", std::string("ControlMaster=") + (start_master ? "auto" : "no"), "-o",
           "ControlPersist=yes", "-o", "ControlPath=" + control, "-E", log, "relayed", command});
      cmd.stdout_sink = process::Sink::Capture();
      cmd.stderr_sink = process::Sink::Capture();
      auto r = process::Run(c, cmd);
      auto e = r ? nullptr : errors::As<process::ExitError>(r.error());
      return e && e->status.code == std::atoi(command.c_str()) && e->out == "ran " + command + "\n";
    };
    ASSERT_TRUE(session("1", true));
    auto check = vdktest_ssh::RunThroughProxy(
        "ssh", "false", {"-o", "ControlPath=" + control, "-O", "check", "relayed"});
    ASSERT_TRUE(check) << check.error().Message();
    const size_t at = check->err.find("pid=");
    ASSERT_NE(at, std::string::npos) << check->err;
    const pid_t master = pid_t(std::atoi(check->err.c_str() + at + 4));
    ASSERT_GT(master, 0);
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(session(std::to_string(i)));
    EXPECT_FALSE(session("drop"));
    int failed = 0, i = 5;
    for (; Running(master) && failed < 50 && !c.Done(); ++i) failed += !session(std::to_string(i));
    while (Running(master) && !c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Running(master)) << "the master outlived its target";
    EXPECT_LE(failed, 3) << "sessions failed after the target's end";
    std::printf("%s: %d of %d sessions after the target's end failed before the master went\n",
                form.c_str(), failed, i - 5);
    if (Running(master))
      (void)vdktest_ssh::RunThroughProxy("ssh", "false",
                                         {"-o", "ControlPath=" + control, "-O", "exit", "relayed"});
    (void)target.peer->Wait();
  }
}

}  // namespace
}  // namespace local::proxycommand
