// The proxy over a far side of the test's own (kind 1): the wait and its
// four outcomes, the relay both ways with its half-close, the one accepted
// connection, the relay's errors and their records, socket options that
// fail, and connections of another user refused while the wait goes on
// (also a real one, from a process running as nobody); then kind 1 over a
// real gateway client and the test gateway.
#include "local/clientproxy/clientproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "conc/chan.h"
#include "local/gwclient/gwclient.h"
#include "process/process.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"
#include "stream/stream.h"
#include "sysfd/sysfd.h"
#include "testing/echo_server.h"
#include "testing/fake_gateway.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "utils/ugrpc/tls.h"

namespace local::clientproxy {
namespace {

using namespace std::chrono_literals;

// A far side whose blocks the test feeds; it records what is sent and
// notices a half-close that overlaps a send.
class FakeTunnel : public ProxyTunnel {
 public:
  conc::Chan<errors::Result<std::string>> blocks{16};
  std::mutex mu;
  std::string sent;
  int sends = 0;
  std::atomic<int> close_sends{0};
  std::atomic<bool> sending{false};
  std::atomic<bool> overlapped{false};
  std::promise<void> half_closed;

  errors::Status CloseSend() override {
    if (sending) overlapped = true;
    if (close_sends++ == 0) half_closed.set_value();
    // The far side ends its stream once the client has.
    blocks.TrySend(errors::Fail(stream::ErrEOF()));
    return {};
  }
  errors::Result<std::string> Recv() override {
    auto b = blocks.Recv();
    if (!b) return errors::Fail(stream::ErrEOF());
    return *b;
  }
  errors::Status Send(std::string_view data) override {
    sending = true;
    std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lk(mu);
      sent.append(data);
      sends++;
    }
    sending = false;
    return {};
  }
  std::string Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
};

bool Logged(const std::vector<slog::Record>& records, std::string_view message) {
  for (const auto& r : records) {
    if (r.message == message) return true;
  }
  return false;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = OpenLocalListener();
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    tunnel_ = std::make_shared<FakeTunnel>();
    proxy_ = NewGatewayClientProxy(tunnel_);
    proxy_->SetLogger(slog::Logger(capture_));
    proxy_->UseListener(listener_.listener);
  }

  std::future<errors::Status> Serve(const ctx::Context& c = ctx::Background()) {
    return std::async(std::launch::async, [this, c] { return proxy_->ServeOnce(c); });
  }

  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  LocalListener listener_;
  std::shared_ptr<FakeTunnel> tunnel_;
  std::unique_ptr<ClientProxy> proxy_;
};

TEST(ProxyWaitTest, NotListeningTimeoutAndContextEnd) {
  auto proxy = NewGatewayClientProxy(std::make_shared<FakeTunnel>());
  auto s = proxy->ServeOnce(ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "ClientProxy is not yet listening");

  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool cancel;
    std::string want;
  } cases[] = {
      {"nobody connects", 100ms, false, "Timed out waiting for proxy conn"},
      {"the launch ends", 30s, true, "context canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = OpenLocalListener();
    ASSERT_TRUE(l);
    auto p = NewGatewayClientProxy(std::make_shared<FakeTunnel>());
    p->UseListener(l->listener).SetAcceptWait(tc.wait);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    if (tc.cancel) cancel();
    auto r = p->ServeOnce(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.want);
    // The listener is still open until the launcher closes it: a late viewer
    // is queued, not served.
    EXPECT_TRUE(vdktest::DialLoopback(l->port));
    p->CloseListener();
  }
}

TEST_F(ProxyTest, RelaysBothWaysAndTheViewerClosingHalfClosesTheFarSide) {
  auto served = Serve();
  sysfd::Fd viewer = vdktest::DialLoopback(listener_.port);
  ASSERT_TRUE(viewer);

  const std::string up(100000, 'u');
  ASSERT_EQ(::write(viewer.get(), up.data(), up.size()), ssize_t(up.size()));
  tunnel_->blocks.Send(std::string("far "));
  tunnel_->blocks.Send(std::string());  // writes nothing
  tunnel_->blocks.Send(std::string("side"));
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 8), "far side");

  // One connection only: the listener went with the accept.
  EXPECT_FALSE(vdktest::DialLoopback(listener_.port));

  ::shutdown(viewer.get(), SHUT_WR);
  auto r = served.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(tunnel_->Sent(), up);
  EXPECT_GE(tunnel_->sends, int(up.size() / kRelayBufferSize));
  EXPECT_EQ(tunnel_->close_sends, 1);
  EXPECT_FALSE(tunnel_->overlapped);
  // The proxy closed the viewer's connection.
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 1), "");
  auto records = capture_->Records();
  EXPECT_TRUE(Logged(records, "handling connection via gateway"));
  EXPECT_TRUE(Logged(records, "RDP transport done"));
  EXPECT_FALSE(Logged(records, "client.transport failed"));
}

// A listener whose Close takes its time, as on a loaded machine.
class SlowClosingListener : public Listener {
 public:
  explicit SlowClosingListener(std::shared_ptr<Listener> l) : l_(std::move(l)) {}
  errors::Result<std::shared_ptr<TCPConn>> Accept() override { return l_->Accept(); }
  void Close() override {
    std::this_thread::sleep_for(300ms);
    l_->Close();
    closed = true;
  }
  std::string Addr() const override { return l_->Addr(); }
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<Listener> l_;
};

TEST(ProxyListenerTest, TheListenerIsClosedBeforeTheRelayStarts) {
  auto l = OpenLocalListener();
  ASSERT_TRUE(l) << l.error().Message();
  auto slow = std::make_shared<SlowClosingListener>(l->listener);
  auto tunnel = std::make_shared<FakeTunnel>();
  auto proxy = NewGatewayClientProxy(tunnel);
  proxy->UseListener(slow);
  auto served = std::async(std::launch::async, [&] { return proxy->ServeOnce({}); });
  sysfd::Fd viewer = vdktest::DialLoopback(l->port);
  ASSERT_TRUE(viewer);
  tunnel->blocks.Send(std::string("far"));
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 3), "far");
  EXPECT_TRUE(slow->closed);
  EXPECT_FALSE(vdktest::DialLoopback(l->port));
  ::shutdown(viewer.get(), SHUT_WR);
  EXPECT_TRUE(served.get());
}

TEST_F(ProxyTest, TheFarSideEndingEndsTheRelay) {
  auto served = Serve();
  sysfd::Fd viewer = vdktest::DialLoopback(listener_.port);
  tunnel_->blocks.Send(std::string("bye"));
  tunnel_->blocks.Send(errors::Fail(stream::ErrEOF()));
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 100), "bye");  // and then the end
  EXPECT_TRUE(served.get());
  EXPECT_EQ(tunnel_->close_sends, 1);
}

TEST(ProxyRelayErrorTest, AFarSideFailureIsReturnedAndLoggedUnlessClosing) {
  struct Case {
    const char* name;
    errors::Error err;
    bool recv_record;
  } cases[] = {
      {"refused", rpcstatus::New(rpcstatus::Code::kPermissionDenied, "no"), true},
      {"closing", errors::New("rpc error: transport is closing"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto l = OpenLocalListener();
    ASSERT_TRUE(l);
    auto tunnel = std::make_shared<FakeTunnel>();
    auto capture = std::make_shared<slog::CaptureHandler>();
    auto proxy = NewGatewayClientProxy(tunnel);
    proxy->SetLogger(slog::Logger(capture));
    proxy->UseListener(l->listener);
    auto served = std::async(std::launch::async, [&] { return proxy->ServeOnce({}); });
    sysfd::Fd viewer = vdktest::DialLoopback(l->port);
    tunnel->blocks.Send(errors::Fail(tc.err));
    auto r = served.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.err.Message());
    auto records = capture->Records();
    EXPECT_EQ(Logged(records, "failed to recv from destination"), tc.recv_record);
    EXPECT_TRUE(Logged(records, "client.transport failed"));
  }
}

// A connection whose socket options cannot be set.
class StubbornConn : public stream::ReadWriteCloser, public BufferSizeSetter {
 public:
  stream::IOResult Read(std::span<char>) override { return {0, stream::ErrEOF()}; }
  stream::IOResult Write(std::span<const char> b) override { return {b.size(), {}}; }
  errors::Status Close() override { return {}; }
  errors::Status SetReadBuffer(int) override { return errors::Fail(errors::New("no buffers")); }
  errors::Status SetWriteBuffer(int) override { return {}; }
};

TEST(TransportTest, RefusedSocketOptionsRelayNothing) {
  auto tunnel = std::make_shared<FakeTunnel>();
  RelayTasks tasks;
  auto r = transport(std::make_shared<StubbornConn>(), tunnel, tasks, slog::Default());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no buffers");
  EXPECT_EQ(tunnel->close_sends, 0);
  EXPECT_EQ(tunnel->sends, 0);
}

// A far side whose blocks have all come before the relay starts, then the
// end of its stream.
class QueuedTunnel : public ProxyTunnel {
 public:
  explicit QueuedTunnel(std::deque<std::string> blocks) : blocks_(std::move(blocks)) {}
  errors::Status CloseSend() override { return {}; }
  errors::Result<std::string> Recv() override {
    auto b = TryRecv();
    if (!b) return errors::Fail(stream::ErrEOF());
    return *b;
  }
  std::optional<std::string> TryRecv() override {
    std::lock_guard lk(mu_);
    if (blocks_.empty()) return std::nullopt;
    std::string b = std::move(blocks_.front());
    blocks_.pop_front();
    return b;
  }
  errors::Status Send(std::string_view) override { return {}; }

 private:
  std::mutex mu_;
  std::deque<std::string> blocks_;
};

// A viewer's connection that records each write; its reads wait for the
// close.
class RecordingConn : public stream::ReadWriteCloser {
 public:
  stream::IOResult Read(std::span<char>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return {0, stream::ErrEOF()};
  }
  stream::IOResult Write(std::span<const char> b) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(b.begin(), b.end());
    return {b.size(), {}};
  }
  errors::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::string> writes_;
};

// Blocks that wait when the viewer's side gets to them go out together, in
// order, in writes of about kRelayReadSize (a block is never split), and
// empty blocks add nothing.
TEST(TransportTest, BlocksThatWaitAreWrittenTogether) {
  std::deque<std::string> blocks;
  std::string want;
  for (int i = 0; i < 100; i++) {
    std::string b = i == 7 ? std::string() : std::string(1000, char('a' + i % 26));
    want += b;
    blocks.push_back(std::move(b));
  }
  auto conn = std::make_shared<RecordingConn>();
  RelayTasks tasks;
  auto r =
      transport(conn, std::make_shared<QueuedTunnel>(std::move(blocks)), tasks, slog::Default());
  EXPECT_TRUE(r) << r.error().Message();
  tasks.Join();
  const auto writes = conn->Writes();
  std::string got;
  for (const auto& w : writes) got += w;
  EXPECT_EQ(got, want);
  // 66 blocks reach kRelayReadSize (the empty one among them), the rest
  // follow in a second write.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 66000u);
  EXPECT_EQ(writes[1].size(), 33000u);
}

// The send buffer asked for on the viewer's connection holds two of the
// largest segments at least, else each write waits for the viewer's delayed
// acknowledgement; where segments are small the size asked for stands.
TEST(TCPConnTest, TheSendBufferHoldsTwoSegments) {
  struct Case {
    const char* name;
    int listener_segment;  // 0: the loopback's own
  };
  for (const Case& tc : {Case{"loopback segments", 0}, Case{"small segments", 1000}}) {
    SCOPED_TRACE(tc.name);
    sysfd::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(l);
    if (tc.listener_segment > 0) {
      ASSERT_EQ(::setsockopt(l.get(), IPPROTO_TCP, TCP_MAXSEG, &tc.listener_segment,
                             sizeof tc.listener_segment),
                0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(l.get(), 1), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    sysfd::Fd viewer = vdktest::DialLoopback(ntohs(sa.sin_port));
    ASSERT_TRUE(viewer);
    const int fd = ::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto fc = stream::FdConn::FromSocket(fd);
    ASSERT_TRUE(fc) << fc.error().Message();
    TCPConn conn(*fc, "");
    ASSERT_TRUE(conn.SetWriteBuffer(kSocketBufferSize));
    // The largest segment the route carries: its MTU less the IP and TCP
    // headers.
    int mtu = 0, sndbuf = 0;
    len = sizeof mtu;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len), 0);
    const int largest = tc.listener_segment > 0 ? tc.listener_segment : mtu - 40;
    len = sizeof sndbuf;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    EXPECT_GE(sndbuf, 2 * largest) << "MTU " << mtu;
    // The kernel keeps twice what it is asked for.
    if (tc.listener_segment > 0) {
      EXPECT_EQ(sndbuf, 2 * kSocketBufferSize);
    }
  }
}

TEST_F(ProxyTest, ConnectionsOfOtherUsersAreRefusedAndTheWaitGoesOn) {
  std::atomic<int> seen{0};
  proxy_->SetPeerOwner([&](TCPConn&) -> errors::Result<uid_t> {
    switch (seen++) {
      case 0:
        return uid_t(::getuid() + 1);
      case 1:
        return errors::Fail(errors::New("no such socket"));
      default:
        return ::getuid();
    }
  });
  auto served = Serve();
  sysfd::Fd other = vdktest::DialLoopback(listener_.port);
  EXPECT_EQ(vdktest::ReadUpTo(other.get(), 1), "");  // closed without a byte
  sysfd::Fd unknown = vdktest::DialLoopback(listener_.port);
  EXPECT_EQ(vdktest::ReadUpTo(unknown.get(), 1), "");
  sysfd::Fd mine = vdktest::DialLoopback(listener_.port);
  tunnel_->blocks.Send(std::string("yours"));
  EXPECT_EQ(vdktest::ReadUpTo(mine.get(), 5), "yours");
  ::shutdown(mine.get(), SHUT_WR);
  EXPECT_TRUE(served.get());

  auto records = capture_->Records();
  int warned = 0;
  for (const auto& r : records) {
    if (r.level != slog::Level::kWarn) continue;
    warned++;
    if (r.message == "Refused a proxy connection of another user") {
      ASSERT_NE(r.Find("uid"), nullptr);
      EXPECT_EQ(r.Find("uid")->value.AsInt64(), int64_t(::getuid() + 1));
    } else {
      EXPECT_EQ(r.message, "Refused a proxy connection of an unknown user");
      ASSERT_NE(r.Find("error"), nullptr);
    }
  }
  EXPECT_EQ(warned, 2);
}

TEST_F(ProxyTest, AsRootAConnectionOfNobodyIsRefusedThenTheUsersOwnRelayed) {
  if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  auto served = Serve();
  // A client of the other user that connects and reads until the proxy
  // closes it.
  process::Command cmd;
  cmd.name = "/usr/bin/python3";
  cmd.args = {"-c",
              "import socket,sys\n"
              "s=socket.create_connection(('127.0.0.1'," +
                  std::to_string(listener_.port) +
                  "))\n"
                  "sys.stdout.write('eof' if s.recv(10)==b'' else 'data')\n"};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto as_other = vdktest::AsOtherUser(std::move(cmd));
  ASSERT_TRUE(as_other) << as_other.error().Message();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto nobody = process::Run(c, *as_other);
  ASSERT_TRUE(nobody) << nobody.error().Message();
  EXPECT_EQ(nobody->out, "eof") << nobody->err;
  ASSERT_TRUE(capture_->WaitFor(
      [](const auto& rs) { return Logged(rs, "Refused a proxy connection of another user"); },
      10s));
  for (const auto& r : capture_->Records()) {
    if (r.message == "Refused a proxy connection of another user") {
      EXPECT_EQ(r.Find("uid")->value.AsInt64(), int64_t{vdktest::kOtherUid});
    }
  }

  sysfd::Fd mine = vdktest::DialLoopback(listener_.port);
  ASSERT_TRUE(mine);
  ASSERT_EQ(::write(mine.get(), "hi", 2), 2);
  tunnel_->blocks.Send(std::string("ok"));
  EXPECT_EQ(vdktest::ReadUpTo(mine.get(), 2), "ok");
  ::shutdown(mine.get(), SHUT_WR);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(tunnel_->Sent(), "hi");
}

TEST_F(ProxyTest, ServesOnce) {
  proxy_->SetAcceptWait(50ms);
  EXPECT_FALSE(proxy_->ServeOnce({}));
  auto again = proxy_->ServeOnce({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "ClientProxy has served already");
}

// Kind 1 over a real gateway client whose RDP stream the test gateway
// echoes after its launch message.
TEST(GatewayProxyTest, RelaysOverAConnectedGatewayClient) {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  const auto identity = vdktest::OpensslSelfSigned(dir.Path(), "gateway.test");
  const auto client = ca.IssueClient("vdk client");
  vdktest::FakeGateway gateway(vdktest::FakeGatewayOptions{.identity = identity});
  ASSERT_NO_FATAL_FAILURE(gateway.Start());
  auto pin = utils::ugrpc::UnmarshalX509Certificate(identity.cert_pem);
  ASSERT_TRUE(pin);
  auto gw = gwclient::New(slog::Default(), gateway.Addr(), {*pin}, client.cert_pem, client.key_pem,
                          "forward", {});
  ASSERT_TRUE(gw) << gw.error().Message();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto handshake = (*gw)->ConnectRDP(c, "hops", false);
  ASSERT_TRUE(handshake) << handshake.error().Message();

  auto l = OpenLocalListener();
  ASSERT_TRUE(l);
  auto proxy = NewGatewayClientProxy(GatewayTunnel(**gw));
  proxy->UseListener(l->listener);
  auto served = std::async(std::launch::async, [&] { return proxy->ServeOnce(c); });
  sysfd::Fd viewer = vdktest::DialLoopback(l->port);
  const std::string block(20000, 'g');
  ASSERT_EQ(::write(viewer.get(), block.data(), block.size()), ssize_t(block.size()));
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), block.size()), block);
  ::shutdown(viewer.get(), SHUT_WR);
  auto r = served.get();
  EXPECT_TRUE(r) << r.error().Message();
  // The launcher closes the gateway client before the proxy goes.
  (void)(*gw)->Close();
  proxy.reset();
  gateway.Stop();
}

}  // namespace
}  // namespace local::clientproxy
