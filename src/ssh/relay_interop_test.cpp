// The real ssh through a relay of our server and client (its ProxyCommand)
// to the real sshd: commands with their exit status, scp and sftp, -L, -R,
// -W with
// sshd's refusal reaching ssh with its reason and message, and agent
// forwarding (-A) to our agent server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "build_paths.h"
#include "ossl/ossl.h"
#include "process/process.h"
#include "ssh/agent.h"
#include "ssh/relay_harness.h"
#include "ssh/sshd_relay_test_util.h"
#include "ssh/transport_test_util.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/free_port.h"

namespace ssh {
namespace {

class Relay : public vdktest_ssh::SshdRelayTest<> {
 protected:
  // Runs program (ssh, scp, sftp) through the relay with the given
  // arguments after the common options; stdin_text is its input.
  errors::Result<process::Output> Run(const std::string& program, std::vector<std::string> args,
                                      const std::string& stdin_text = "") {
    return RunThroughRelay(SSH_TEST_RELAY, {}, program, std::move(args), stdin_text, agent_sock_);
  }

  std::string agent_sock_;
};

int ExitCode(const errors::Result<process::Output>& r) {
  if (r) return 0;
  auto e = errors::As<process::ExitError>(r.error());
  return e ? e->status.code : -1;
}

TEST_F(Relay, CommandsScpAndSftpRunThrough) {
  auto r = Run("ssh", {"relayed", "echo out; echo err >&2; exit 5"});
  EXPECT_EQ(ExitCode(r), 5);
  auto e = errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "out\n");
  EXPECT_NE(e->err.find("err"), std::string::npos) << e->err;

  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i % 23);
  std::ofstream(dir_.Path() / "up.bin") << big;
  auto scp = Run("scp", {(dir_.Path() / "up.bin").string(),
                         "relayed:" + (dir_.Path() / "there.bin").string()});
  ASSERT_TRUE(scp) << scp.error().Message();
  EXPECT_EQ(vdktest::ReadFile(dir_.Path() / "there.bin"), big);

  auto sftp = Run("sftp", {"-b", "-", "relayed"},
                  "get " + (dir_.Path() / "there.bin").string() + " " +
                      (dir_.Path() / "back.bin").string() + "\n");
  ASSERT_TRUE(sftp) << sftp.error().Message();
  EXPECT_EQ(vdktest::ReadFile(dir_.Path() / "back.bin"), big);
}

TEST_F(Relay, StdioForwardingAndItsRefusalReachSsh) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  std::jthread echo([fd] {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    ssize_t n;
    while (conn >= 0 && (n = ::read(conn, buf, sizeof buf)) > 0)
      if (::write(conn, buf, size_t(n)) != n) break;
    if (conn >= 0) ::close(conn);
  });
  auto r = Run("ssh", {"-W", "127.0.0.1:" + std::to_string(port), "relayed"}, "ping\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "ping\n");
  echo.join();
  ::close(fd);

  // A port that refuses (held bound, so no other test can take it up
  // meanwhile): sshd's refusal and its words reach ssh.
  const vdktest::RefusingPort refusing;
  r = Run("ssh", {"-W", "127.0.0.1:" + std::to_string(refusing.Port()), "relayed"}, "ping\n");
  ASSERT_FALSE(r);
  auto e = errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e) << r.error().Message();
  EXPECT_NE(e->err.find("open failed: connect failed: Connection refused"), std::string::npos)
      << e->err;
}

// An echo server on 127.0.0.1 for up to `connections` connections.
class Echo {
 public:
  explicit Echo(int connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "listen: " << errno;
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(conn, buf, sizeof buf)) > 0)
          if (::write(conn, buf, size_t(n)) != n) break;
        ::close(conn);
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(Relay, LocalAndRemoteForwardingsCarryConnections) {
  Echo echo(2);
  // The remote command runs on this machine: it reaches ssh's -L listener,
  // and sshd's -R listener, with bash's /dev/tcp.
  std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  for (const char* flag : {"-L", "-R"}) {
    SCOPED_TRACE(flag);
    // The forward names 127.0.0.1, the address dialled. A test beside this
    // one may take the port before ssh (-L) or sshd (-R) binds it (which
    // ssh says): then a fresh port is tried.
    errors::Result<process::Output> r;
    vdktest::RetryWhilePortTaken([&](int port) {
      const std::string p = std::to_string(port);
      r = Run("ssh",
              {"-o", "ExitOnForwardFailure=yes", flag, "127.0.0.1:" + p + ":" + target, "relayed",
               "exec 3<>/dev/tcp/127.0.0.1/" + p + "; echo ping >&3; head -1 <&3"});
      return vdktest::RanIntoTakenPort(r);
    });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, "ping\n");
  }
}

// ssh asks for all its remote forwardings at once, each answer awaited by
// a callback in the order they went out: more than the 256 the relay's
// connection keeps waiting must each get sshd's own answer, in order.
TEST_F(Relay, ABurstOfRemoteForwardingsIsAnsweredInOrder) {
  constexpr int kForwards = 300;
  std::vector<std::string> args = {"-o", "ExitOnForwardFailure=yes"};
  for (int i = 0; i < kForwards; ++i) {
    args.push_back("-R");
    // ssh drops a repeated forwarding: each names its own target.
    args.push_back("127.0.0.1:0:127.0.0.1:" + std::to_string(10000 + i));
  }
  // Long enough for every answer to come back before the session ends.
  args.insert(args.end(), {"relayed", "sleep 2"});
  auto r = Run("ssh", args);
  ASSERT_TRUE(r) << r.error().Message();
  size_t allocated = 0;
  for (size_t at = 0; (at = r->err.find("Allocated port", at)) != std::string::npos; ++at)
    ++allocated;
  EXPECT_EQ(allocated, size_t(kForwards)) << r->err;
}

TEST_F(Relay, AgentForwardingReachesOurAgent) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto signer = NewSignerFromKey(k);
  EVP_PKEY_free(k);
  ASSERT_TRUE(signer);
  auto keyring = NewSignerKeyring({{*signer, "relayed key"}});
  agent_sock_ = (dir_.Path() / "agent.sock").string();
  auto fd = ListenUnix(agent_sock_);
  ASSERT_TRUE(fd);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::jthread served([&, c = c] { (void)ServeAgentSocket(c, *fd, *keyring); });
  auto r = Run("ssh", {"-A", "-o", "IdentitiesOnly=yes", "relayed", "ssh-add -l"});
  cancel();
  served.join();
  ::close(*fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->out.find((*signer)->Public().FingerprintSHA256() + " relayed key"),
            std::string::npos)
      << r->out;
}

// Re-exchanges started by each of the four parties while a megabyte goes
// each way: the real ssh and sshd (their RekeyLimit) and both ends of the
// relay (its threshold). ssh and sshd log each exchange they complete.
class RelayRekeying : public vdktest_ssh::SshdRelayTest<> {
 protected:
  RelayRekeying() : SshdRelayTest(Options()) {}
  static vdktest::SshdServer::Options Options() {
    vdktest::SshdServer::Options o;
    o.extra_config = {"RekeyLimit 64K", "LogLevel DEBUG1"};
    return o;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RelayRekeying, KeysAreReexchangedEveryWayWhileDataFlows) {
  const std::string up(1 << 20, 'u');
  auto r = RunThroughRelay(
      std::string("env ") + vdktest_ssh::kRelayRekeyBytesEnv + "=65536 " + SSH_TEST_RELAY, {},
      "ssh", {"-v", "-o", "RekeyLimit=64K", "relayed", "wc -c; head -c 1048576 /dev/zero"}, up);
  ASSERT_TRUE(r) << r.error().Message();
  const size_t eol = r->out.find('\n');
  ASSERT_NE(eol, std::string::npos);
  EXPECT_EQ(r->out.substr(0, eol), "1048576");
  EXPECT_EQ(r->out.size(), eol + 1 + (1u << 20));
  // 2 MiB at a 64 KiB threshold: well over ten exchanges on either leg.
  EXPECT_GE(Count(r->err, "SSH2_MSG_NEWKEYS received"), 10u) << r->err;
  EXPECT_GE(Count(sshd_.Log(), "SSH2_MSG_NEWKEYS received"), 10u);
}

// The relay, ssh and sshd re-exchange keys every megabyte (the relay every
// 256 KiB) and every second.
class RekeyingRelay : public vdktest_ssh::SshdRelayTest<> {
 protected:
  RekeyingRelay() : SshdRelayTest({.extra_config = {"RekeyLimit 1M 1s"}}) {}
};

TEST_F(RekeyingRelay, TransfersStayIntactWhileForwardedChannelsCloseDuringKeyExchanges) {
  // Each connection the remote command makes to sshd's -R listener is a
  // channel through both of the relay's connections, closed while the
  // transfers go on.
  constexpr int kConnections = 40;
  Echo echo(kConnections);
  std::string up(6 << 20, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = char('a' + (i * 7919 >> 9) % 26);
  // The remote command dials the forward's port, so it is named; when sshd
  // finds it taken, ssh says so and a fresh one is tried.
  errors::Result<process::Output> r;
  vdktest::RetryWhilePortTaken([&](int remote) {
    const std::string port = std::to_string(remote);
    const std::string cmd = "(for i in $(seq " + std::to_string(kConnections) +
                            "); do exec 3<>/dev/tcp/127.0.0.1/" + port +
                            " && echo ping >&3 && head -1 <&3 >/dev/null; exec 3<&-; done) & "
                            "seq 1 2000000; sha256sum >&2; wait";
    r = RunThroughRelay(
        SSH_TEST_RELAY, {"--rekey"}, "ssh",
        {"-o", "RekeyLimit=1M 1s", "-o", "ExitOnForwardFailure=yes", "-R",
         "127.0.0.1:" + port + ":127.0.0.1:" + std::to_string(echo.Port()), "relayed", cmd},
        up);
    return vdktest::RanIntoTakenPort(r);
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->out == vdktest_ssh::SeqOutput(2000000)) << "the download differs";
  EXPECT_NE(r->err.find(ossl::Sha256Hex(up)), std::string::npos) << r->err;
}

}  // namespace
}  // namespace ssh
