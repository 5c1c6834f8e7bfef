// Local port forwarding to an echo server behind a chain of two real sshd
// servers: connections echo, the first over the channel opened to prove the
// destination; a refusing destination and a hanging first open fail set-up;
// ending Run cuts live connections and joins everything; servers' keep-alives
// are outlived, and a hop that goes silent ends the forward in time.
#include "local/portforward/portforward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#include "local/sshclient/dial.h"
#include "netaddr/netaddr.h"
#include "slog/capture.h"
#include "ssh/agent.h"
#include "sshutils/conf/parser.h"
#include "testing/dropbear_server.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/freezing_relay.h"
#include "testing/other_user.h"
#include "testing/proc.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace local::portforward {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A listening socket on 127.0.0.1 with a free port.
int Listen(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends text on a connection that stays open for more and reads as many
// bytes back; "" when the send fails.
std::string Exchange(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return "";
  return vdktest::ReadUpTo(fd, text.size());
}

// A local agent of our own at path (holding no key), named by SSH_AUTH_SOCK
// while it lives.
class LocalAgent {
 public:
  explicit LocalAgent(const fs::path& path) : env_("SSH_AUTH_SOCK", path.string()) {
    auto fd = ssh::ListenUnix(path.string());
    EXPECT_TRUE(fd) << fd.error().Message();
    if (!fd) return;
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    server_ = std::thread([c, fd = *fd, keyring = keyring_] {
      (void)ssh::ServeAgentSocket(c, fd, *keyring);
      ::close(fd);
    });
  }
  ~LocalAgent() {
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
  }

 private:
  vdktest::ScopedEnv env_;
  std::shared_ptr<ssh::Keyring> keyring_ = ssh::NewSignerKeyring({});
  ctx::CancelFunc cancel_;
  std::thread server_;
};

class PortForwardTest : public ::testing::Test {
 protected:
  PortForwardTest() : PortForwardTest(vdktest::SshdServer::Options{}) {}
  // Both servers with these options.
  explicit PortForwardTest(const vdktest::SshdServer::Options& o) : s1_(o), s2_(o) {}

  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(s1_.Start());
    ASSERT_NO_FATAL_FAILURE(s2_.Start());
    vdktest::WriteFile(known_hosts_,
                       "hop1 " + s1_.HostPublicKey() + "\nhop2 " + s2_.HostPublicKey() + "\n");
    std::string text;
    int n = 1;
    for (auto* s : {&s1_, &s2_}) {
      text += "Host h" + std::to_string(n) + "\n  HostName 127.0.0.1\n  Port " +
              std::to_string(HopPort(n, *s)) + "\n  User " + s->User() + "\n  IdentityFile " +
              s->ClientKeyPath().string() + "\n  UserKnownHostsFile " + known_hosts_.string() +
              "\n  HostKeyAlias hop" + std::to_string(n) + "\n" + hop_extra_;
      ++n;
    }
    text += "Host h2\n  ProxyCommand {\"host\":\"h1\"}\n";
    auto cfg = sshutils::conf::ParseStringWithSourceFilename(text, "config", false);
    ASSERT_TRUE(cfg);
    cfg_ = *cfg;
  }

  // The port hop n (1: the jump host, 2: the target) is dialled at.
  virtual int HopPort(int /*n*/, const vdktest::SshdServer& s) { return s.Port(); }

  std::shared_ptr<sshclient::Client> Client() {
    auto client = sshclient::Dial(c_, "h2", cfg_, false);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::shared_ptr<sshclient::Client>(std::move(*client)) : nullptr;
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  vdktest::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  // Lines added to each hop's block.
  std::string hop_extra_;
  vdktest::SshdServer s1_, s2_;
  vdktest::TempDir dir_;
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
  sshutils::conf::Config cfg_;
};

TEST_F(PortForwardTest, ConnectionsEchoTheFirstOverThePreOpenedChannel) {
  vdktest::EchoServer echo;
  auto service = PortForwardViaV2(c_, Client(), "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(service) << service.error().Message();
  EXPECT_TRUE((*service)->ListenAddress().starts_with("127.0.0.1:"));
  // The destination was reached before any local connection.
  for (int i = 0; i < 500 && echo.Accepted() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(echo.Accepted(), 1);

  auto [run_ctx, stop] = ctx::WithCancel(c_);
  std::thread runner([&, rc = run_ctx] { (*service)->Run(rc); });
  for (const std::string& text : {std::string("first"), std::string(200000, 'x')}) {
    int fd = vdktest::ConnectTCP((*service)->ListenAddress());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vdktest::EchoRoundTrip(fd, text), text);
    ::close(fd);
  }
  EXPECT_EQ(echo.Accepted(), 2);

  // A connection live at the end is cut, and Run returns once its task has.
  int live = vdktest::ConnectTCP((*service)->ListenAddress());
  ASSERT_GE(live, 0);
  ASSERT_EQ(::write(live, "x", 1), 1);
  char b;
  ASSERT_EQ(::read(live, &b, 1), 1);
  // The accepted end has Nagle off, so small writes pass at once.
  // More than one descriptor can show that peer (a copy held while the
  // connection is handed on): every one of them must have Nagle off.
  auto accepted = vdktest::OwnSocketsWithPeerPort(netaddr::LocalOf(live).port);
  EXPECT_FALSE(accepted.empty());
  for (int fd : accepted) EXPECT_TRUE(netaddr::NoDelay(fd));
  stop();
  runner.join();
  EXPECT_LE(::read(live, &b, 1), 0);
  ::close(live);
  EXPECT_LT(vdktest::ConnectTCP((*service)->ListenAddress()), 0);
}

// Anyone on the machine can reach 127.0.0.1: another user's connection is
// closed without a channel over the user's session, and the user's own
// still gets the one opened at set-up.
TEST_F(PortForwardTest, AnotherUsersConnectionIsRefused) {
  if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  vdktest::EchoServer echo;
  auto service = PortForwardViaV2(c_, Client(), "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(service) << service.error().Message();
  auto [run_ctx, stop] = ctx::WithCancel(c_);
  std::thread runner([&, rc = run_ctx] { (*service)->Run(rc); });
  const std::string addr = (*service)->ListenAddress();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_EQ(vdktest::OtherUserExchange(port, "not yours"), "");
  int fd = vdktest::ConnectTCP(addr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vdktest::EchoRoundTrip(fd, "mine"), "mine");
  ::close(fd);
  EXPECT_EQ(echo.Accepted(), 1);
  stop();
  runner.join();
}

TEST_F(PortForwardTest, ARefusingDestinationOpensNoListener) {
  vdktest::RefusingPort refusing;
  auto client = Client();
  auto service = PortForwardViaV2(c_, client, "127.0.0.1:" + std::to_string(refusing.Port()));
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().Message().find("channel open failed"), std::string::npos)
      << service.error().Message();
  EXPECT_TRUE(client->Done()->Fired());
}

// A destination whose accept queue is full never completes the connect, so
// the first open hangs until the limit closes the connection under it.
TEST_F(PortForwardTest, AHangingFirstOpenTimesOut) {
  int port = 0;
  int full = Listen(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  const std::string dest = "127.0.0.1:" + std::to_string(port);
  const size_t seen = s2_.Log().size();
  auto client = Client();
  auto service = PortForwardViaV2(c_, client, dest, std::chrono::milliseconds(500));
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(), "SSH Dial: Timeout Exceeded to " + dest);
  EXPECT_TRUE(client->Done()->Fired());
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = s2_.Log().find("Close session", seen) != std::string::npos ||
             s2_.Log().find("Connection closed", seen) != std::string::npos ||
             s2_.Log().find("Disconnected", seen) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed) << s2_.Log().substr(seen);
  for (int fd : fillers) ::close(fd);
  ::close(full);
}

// Servers that check their client is alive as bastions often do: after
// one idle second a keep-alive on the first open channel (the hop's channel
// on the jump host, the forwarded one on the last hop), and a cut after two
// unanswered ones.
class ClientAliveTest : public PortForwardTest {
 protected:
  ClientAliveTest()
      : PortForwardTest(vdktest::SshdServer::Options{
            .extra_config = {"ClientAliveInterval 1", "ClientAliveCountMax 2"}}) {}

  void ExpectIdleForwardToLive();
};

void ClientAliveTest::ExpectIdleForwardToLive() {
  vdktest::EchoServer echo;
  auto service = PortForwardViaV2(c_, Client(), "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(service) << service.error().Message();
  auto [run_ctx, stop] = ctx::WithCancel(c_);
  std::thread runner([&, rc = run_ctx] { (*service)->Run(rc); });
  int fd = vdktest::ConnectTCP((*service)->ListenAddress());
  ASSERT_GE(fd, 0);
  auto exchange = [fd](const std::string& text) { return Exchange(fd, text); };
  EXPECT_EQ(exchange("before"), "before");
  // Well past what the servers allow an unanswering client (sshd here cut
  // such a client after 6 to 12 idle seconds).
  std::this_thread::sleep_for(seconds(12));
  EXPECT_EQ(exchange("after"), "after");
  ::close(fd);
  fd = vdktest::ConnectTCP((*service)->ListenAddress());
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(vdktest::EchoRoundTrip(fd, "new"), "new");
    ::close(fd);
  }
  stop();
  runner.join();
  EXPECT_EQ(s1_.Log().find("Timeout, client not responding"), std::string::npos) << s1_.Log();
  EXPECT_EQ(s2_.Log().find("Timeout, client not responding"), std::string::npos) << s2_.Log();
}

TEST_F(ClientAliveTest, IdleForwardedConnectionsOutliveTheServersKeepAlives) {
  ExpectIdleForwardToLive();
}

// Hops that forward the agent: each connection's first channel is then the
// session that asked for the forwarding, which reads no requests, and the
// servers' keep-alives go to it.
class ClientAliveAgentTest : public ClientAliveTest {
 protected:
  ClientAliveAgentTest() { hop_extra_ = "  ForwardAgent yes\n"; }
  LocalAgent agent_{dir_.Path() / "agent.sock"};
};

TEST_F(ClientAliveAgentTest, AnIdleForwardThroughHopsForwardingTheAgentOutlivesTheKeepAlives) {
  ExpectIdleForwardToLive();
}

// dropbear as the jump host, with a keep-alive every second on the channel
// that carries the hop (it gives up after three unanswered ones): an idle
// forwarded connection through it lives on.
// With forward_agent, both hops forward the agent (dropbear's keep-alives
// then go to the session that asked for it).
void ExpectIdleForwardThroughDropbearToLive(bool forward_agent) {
  vdktest::DropbearServer jump({.extra_args = {"-K", "1"}});
  vdktest::SshdServer target;
  ASSERT_NO_FATAL_FAILURE(jump.Start());
  ASSERT_NO_FATAL_FAILURE(target.Start());
  vdktest::TempDir dir;
  const fs::path known_hosts = dir.Path() / "known_hosts";
  vdktest::WriteFile(known_hosts,
                     "hop1 " + jump.HostPublicKey() + "\nhop2 " + target.HostPublicKey() + "\n");
  const std::string text =
      "Host h1\n  HostName 127.0.0.1\n  Port " + std::to_string(jump.Port()) + "\n  User " +
      jump.User() + "\n  IdentityFile " + jump.ClientKeyPath().string() +
      "\n  UserKnownHostsFile " + known_hosts.string() + "\n  HostKeyAlias hop1\n" +
      (forward_agent ? "  ForwardAgent yes\n" : "") + "Host h2\n  HostName 127.0.0.1\n  Port " +
      std::to_string(target.Port()) + "\n  User " + target.User() + "\n  IdentityFile " +
      target.ClientKeyPath().string() + "\n  UserKnownHostsFile " + known_hosts.string() +
      "\n  HostKeyAlias hop2\n  ProxyCommand {\"host\":\"h1\"}\n" +
      (forward_agent ? "  ForwardAgent yes\n" : "");
  auto cfg = sshutils::conf::ParseStringWithSourceFilename(text, "config", false);
  ASSERT_TRUE(cfg);
  std::optional<LocalAgent> agent;
  if (forward_agent) agent.emplace(dir.Path() / "agent.sock");
  const ctx::Context c = ctx::Background();
  auto client = sshclient::Dial(c, "h2", *cfg, false);
  ASSERT_TRUE(client) << client.error().Message() << "\n" << jump.Log();
  vdktest::EchoServer echo;
  auto service = PortForwardViaV2(c, std::shared_ptr<sshclient::Client>(std::move(*client)),
                                  "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(service) << service.error().Message();
  auto [run_ctx, stop] = ctx::WithCancel(c);
  std::thread runner([&, rc = run_ctx] { (*service)->Run(rc); });
  int fd = vdktest::ConnectTCP((*service)->ListenAddress());
  ASSERT_GE(fd, 0);
  auto exchange = [fd](const std::string& text) { return Exchange(fd, text); };
  EXPECT_EQ(exchange("before"), "before");
  std::this_thread::sleep_for(seconds(8));  // twice what dropbear allows
  EXPECT_EQ(exchange("after"), "after") << jump.Log();
  ::close(fd);
  stop();
  runner.join();
  EXPECT_EQ(jump.Log().find("Keepalive timeout"), std::string::npos) << jump.Log();
}

bool DropbearTestsRun() {
  return vdktest::DropbearServer::Available() && vdktest::SshdServer::Available();
}

TEST(DropbearKeepAliveTest, AnIdleForwardThroughDropbearOutlivesItsKeepAlives) {
  if (!DropbearTestsRun()) GTEST_SKIP() << "no dropbear, sshd or mount namespaces";
  ExpectIdleForwardThroughDropbearToLive(false);
}

TEST(DropbearKeepAliveTest, AnIdleForwardThroughDropbearForwardingTheAgentOutlivesItsKeepAlives) {
  if (!DropbearTestsRun()) GTEST_SKIP() << "no dropbear, sshd or mount namespaces";
  ExpectIdleForwardThroughDropbearToLive(true);
}

// Hop blocks that ask for a keep-alive every second, one of them left
// unanswered at most, and one hop reached through a relay that then goes
// silent (both sockets held open) or hangs up in order.
struct SilentHop {
  const char* name;
  int hop;
  bool hangs_up;
  friend void PrintTo(const SilentHop& h, std::ostream* os) { *os << h.name; }
};

class SilentHopTest : public PortForwardTest, public ::testing::WithParamInterface<SilentHop> {
 protected:
  static constexpr int kInterval = 1, kCount = 1;
  SilentHopTest() {
    hop_extra_ = "  ServerAliveInterval " + std::to_string(kInterval) + "\n  ServerAliveCountMax " +
                 std::to_string(kCount) + "\n";
  }
  int HopPort(int n, const vdktest::SshdServer& s) override {
    if (n != GetParam().hop) return s.Port();
    relay_.emplace(s.Port());
    return relay_->Port();
  }
  std::optional<vdktest::FreezingRelay> relay_;
};

// Whatever rides on the chain, here a forwarded connection, ends within
// interval x (count + 1) + 1 s of the hop's silence, said as OpenSSH says
// it; a hop that hung up is no silent one and is never called so.
TEST_P(SilentHopTest, AForwardEndsWithinTheKeepAliveBound) {
  slog::CapturedDefault logs;
  const auto said = [&] {
    for (const auto& r : logs.capture->Records()) {
      if (r.message == "Timeout, server 127.0.0.1 not responding.") return true;
    }
    return false;
  };
  vdktest::EchoServer echo;
  auto service = PortForwardViaV2(c_, Client(), "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(service) << service.error().Message();
  auto [run_ctx, stop] = ctx::WithCancel(c_);
  std::thread runner([&, rc = run_ctx] { (*service)->Run(rc); });
  int fd = vdktest::ConnectTCP((*service)->ListenAddress());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, "before"), "before");
  // A forward that never ends fails the test instead of hanging it.
  const timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const auto from = std::chrono::steady_clock::now();
  if (GetParam().hangs_up) {
    relay_->Cut();
  } else {
    relay_->Freeze();
  }
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_LE(n, 0);
  EXPECT_LE(took, seconds(kInterval * (kCount + 1) + 1));
  ::close(fd);
  if (GetParam().hangs_up) {
    // Past the time a silent one would have been called out.
    std::this_thread::sleep_for(seconds(kInterval * (kCount + 1) + 1));
    EXPECT_FALSE(said());
  } else {
    EXPECT_TRUE(said());
  }
  EXPECT_TRUE(logs.capture->WaitFor(
      [](const std::vector<slog::Record>& rs) {
        for (const auto& r : rs) {
          if (r.message == kConnectionEndedText) return true;
        }
        return false;
      },
      std::chrono::milliseconds(5000)));
  stop();
  runner.join();
}

INSTANTIATE_TEST_SUITE_P(Hops, SilentHopTest,
                         ::testing::Values(SilentHop{"JumpHostSilent", 1, false},
                                           SilentHop{"TargetSilent", 2, false},
                                           SilentHop{"TargetHangsUp", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A forward whose SSH connection has gone can open no channel: it refuses
// new connections and says why, instead of taking them and sending nothing.
TEST_F(PortForwardTest, AForwardWhoseConnectionEndedStopsAccepting) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger old = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  vdktest::EchoServer echo;
  auto client = Client();
  auto service = PortForwardViaV2(c_, client, "127.0.0.1:" + std::to_string(echo.Port()));
  slog::SetDefault(old);
  ASSERT_TRUE(service) << service.error().Message();
  auto [run_ctx, stop] = ctx::WithCancel(c_);
  std::thread runner([&, rc = run_ctx] { (*service)->Run(rc); });
  int fd = vdktest::ConnectTCP((*service)->ListenAddress());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vdktest::EchoRoundTrip(fd, "x"), "x");
  ::close(fd);

  (void)client->Close();
  EXPECT_TRUE(capture->WaitFor(
      [](const std::vector<slog::Record>& rs) {
        for (const auto& r : rs) {
          if (r.message == kConnectionEndedText) return true;
        }
        return false;
      },
      std::chrono::milliseconds(20000)));
  EXPECT_LT(vdktest::ConnectTCP((*service)->ListenAddress()), 0);
  stop();
  runner.join();
}

// The listener's address text is resolved before anything listens; bad
// text is an error, never a listener on some other address.
TEST(ResolveTCPAddr, ReadsTheListenAddressAndRefusesBadText) {
  auto a = detail::ResolveTCPAddr("127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->sin_family, AF_INET);
  EXPECT_EQ(ntohl(a->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(a->sin_port, 0);
  a = detail::ResolveTCPAddr("127.0.0.1:2222");
  ASSERT_TRUE(a);
  EXPECT_EQ(ntohs(a->sin_port), 2222);
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", "[::1]:0"}) {
    EXPECT_FALSE(detail::ResolveTCPAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace local::portforward
