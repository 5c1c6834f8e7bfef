// The client over a transport against a real sshd: a fake transport whose
// stream is one end of a socket pair, relayed to sshd once connected, and
// which says whether it vouches for the far end; and the placeholder
// client's answers.
#include "local/sshclient/transport_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "local/sshclient/addressed_stream.h"
#include "local/sshclient/run_test_util.h"
#include "slog/capture.h"
#include "sshutils/conf/defaults.h"
#include "stream/fdconn.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "utils/copier.h"

namespace local::sshclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Both ends report the same made-up address, as an in-memory stream does.
class PairStream final : public ssh::Stream, public AddressedStream {
 public:
  explicit PairStream(std::shared_ptr<ssh::Stream> s) : s_(std::move(s)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> b) override {
    return s_->Read(c, b);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView d) override { return s_->Write(c, d); }
  void Close() override { s_->Close(); }
  netaddr::Addr LocalAddr() const override { return netaddr::Addr::Other("pipe", "gw"); }
  netaddr::Addr RemoteAddr() const override { return netaddr::Addr::Other("pipe", "gw"); }

 private:
  std::shared_ptr<ssh::Stream> s_;
};

class FakeTransport final : public Transport {
 public:
  FakeTransport(int port, bool verified, bool fail)
      : port_(port), verified_(verified), fail_(fail) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    conn_ = std::make_shared<PairStream>(*ssh::NewFdStream(sv[0], sv[0], true));
    far_ = sv[1];
  }
  ~FakeTransport() override {
    (void)Close();
    if (far_ >= 0) ::close(far_);
  }

  errors::Status Close() override {
    if (copier_) utils::CopierClose(*copier_);
    conn_->Close();
    done_->Fire();
    return closeErr_.IsNil() ? errors::Status{} : errors::Fail(closeErr_);
  }
  std::shared_ptr<ssh::Stream> Conn() override { return conn_; }
  errors::Status Connect(const ctx::Context& c) override {
    if (fail_) return errors::Fail(errors::New("gateway refused"));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return errors::Fail(errors::New("connect"));
    }
    auto far = stream::FdConn::FromSocket(std::exchange(far_, -1));
    auto tcp = stream::FdConn::FromSocket(fd);
    copier_ = utils::NewCopier(c, 1, true, "relay", *far, *tcp, "relay");
    utils::CopyData(*copier_);
    return {};
  }
  std::shared_ptr<const conc::Event> Done() const override { return done_; }
  errors::Error Err() const override { return {}; }
  bool HostVerified() const override { return verified_; }
  uint32_t ChannelWindow() const override { return window_; }

  // Whether the far end of the pair has anything to read.
  bool FarHasBytes() const {
    pollfd p{far_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  errors::Error closeErr_;
  uint32_t window_ = 0;

 private:
  const int port_;
  const bool verified_, fail_;
  std::shared_ptr<ssh::Stream> conn_;
  int far_ = -1;
  std::unique_ptr<utils::Copier> copier_;
  std::shared_ptr<conc::Event> done_ = std::make_shared<conc::Event>();
};

class TransportClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
  }

  std::unique_ptr<sshutils::conf::Host> Block() const {
    auto h = std::make_unique<sshutils::conf::Host>();
    h->User = sshd_.User();
    h->IdentityFile = sshutils::conf::StringList{sshd_.ClientKeyPath().string()};
    h->UserKnownHostsFile = sshutils::conf::StringList{known_hosts_.string()};
    sshutils::conf::PopulateDefaults(*h);
    return h;
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  vdktest::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  vdktest::SshdServer sshd_;
  vdktest::TempDir dir_;
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
};

// known_hosts holds another key for the name: only a transport that vouches
// for the far end gets past it, and nothing is recorded either way.
TEST_F(TransportClientTest, HostVerifiedDecidesWhetherKnownHostsAreChecked) {
  const std::string other =
      "local ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOGMuVSKGG1fUBvnKK5NBl/6lIrvvRMRJN5ac6YqEfEy\n";
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified);
    vdktest::WriteFile(known_hosts_, other);
    auto t = std::make_shared<FakeTransport>(sshd_.Port(), verified, false);
    auto client = NewInProcessClientWithTransport(c_, "local", Block(), t, false, nullptr, nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    auto conn = (*client)->Connect(c_);
    if (verified) {
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_EQ(testutil::RunOverSession(c_, **conn, "echo ok"), "ok\n");
    } else {
      ASSERT_FALSE(conn);
    }
    EXPECT_EQ(vdktest::ReadFile(known_hosts_), other);
    ASSERT_TRUE((*client)->Close());
  }
}

// A name other than the target is checked even over a vouching transport.
TEST_F(TransportClientTest, SkipOnlyForTheTargetAtTheStreamsAddress) {
  auto t = std::make_shared<FakeTransport>(sshd_.Port(), true, false);
  auto client = NewInProcessClientWithTransport(c_, "local", Block(), t, false, nullptr, nullptr);
  ASSERT_TRUE(client);
  const auto& skip = (*client)->Inner().callbacks().AllowSkipHostKeyVerificationCallback;
  EXPECT_TRUE(skip("local", "gw").value());
  EXPECT_FALSE(skip("other", "gw").value());
  EXPECT_FALSE(skip("local", "127.0.0.1:22").value());
  EXPECT_FALSE(skip("Local", "gw").value());
}

TEST_F(TransportClientTest, AFailingTransportSendsNoSSHBytes) {
  auto t = std::make_shared<FakeTransport>(sshd_.Port(), true, true);
  auto client = NewInProcessClientWithTransport(c_, "local", Block(), t, false, nullptr, nullptr);
  ASSERT_TRUE(client);
  auto raw = (*client)->ConnectRaw(c_);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "gateway refused");
  EXPECT_FALSE(t->FarHasBytes());
}

TEST_F(TransportClientTest, DoneFiresOnceBothEndsEndedAndCloseJoinsFailures) {
  auto t = std::make_shared<FakeTransport>(sshd_.Port(), true, false);
  t->closeErr_ = errors::New("transport close failed");
  auto client = NewInProcessClientWithTransport(c_, "local", Block(), t, false, nullptr, nullptr);
  ASSERT_TRUE(client);
  auto done = (*client)->Done();
  EXPECT_EQ(done, (*client)->Done());
  EXPECT_FALSE(done->Fired());
  ASSERT_TRUE((*client)->Inner().Close());
  EXPECT_FALSE(done->Fired());
  auto closed = (*client)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "transport close failed");
  EXPECT_TRUE(done->Fired());
}

// The target may send as much as the transport's window before anything is
// read: the command's 3.5 MB, more than the default window of 2 MiB lets
// through, are all written (the flag is there) while the client reads
// nothing, and all arrive after.
TEST_F(TransportClientTest, ChannelsOfferTheTransportsWindow) {
  auto t = std::make_shared<FakeTransport>(sshd_.Port(), true, false);
  t->window_ = 4 * 1024 * 1024;
  auto client = NewInProcessClientWithTransport(c_, "local", Block(), t, false, nullptr, nullptr);
  ASSERT_TRUE(client);
  auto conn = (*client)->Connect(c_);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto ch = (*conn)->OpenChannel(c_, ssh::kChannelSession);
  ASSERT_TRUE(ch) << ch.error().Message();
  const fs::path flag = dir_.Path() / "written";
  constexpr size_t kBytes = 3500000;
  const std::string command =
      "head -c " + std::to_string(kBytes) + " /dev/zero && touch '" + flag.string() + "'";
  ASSERT_TRUE((*ch)->SendRequest(c_, "exec", true, ssh::StringPayload(command)).value_or(false));
  for (int i = 0; i < 600 && !fs::exists(flag); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(flag));
  size_t got = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = (*ch)->Read(c_, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, kBytes);
  ASSERT_TRUE((*client)->Close());
}

TEST(NoOpClientTest, AnswersEmptyAndLogsEveryCall) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  auto client = NewNoOpClient(slog::Logger(capture));
  const auto c = ctx::Background();
  EXPECT_EQ(client->AuthProvider(), nullptr);
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(client->Connect(c).value(), nullptr);
  auto raw = client->ConnectRaw(c);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Transport, nullptr);
  EXPECT_EQ(client->ConnectWith(c, {}).value(), nullptr);
  auto d1 = client->Done(), d2 = client->Done();
  EXPECT_NE(d1, d2);
  EXPECT_TRUE(d1->Fired() && d2->Fired());
  EXPECT_TRUE(client->Err().IsNil());
  auto agents = client->GetSSHAgentSigners(c);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->Agent, nullptr);
  EXPECT_TRUE(agents->Signers.empty());
  EXPECT_EQ(client->GetTarget(), "");
  EXPECT_EQ(client->GetUser(), "");
  EXPECT_FALSE(client->IsForwardAgentEnabled());
  EXPECT_FALSE(client->IsForwardClientTrustEnabled());
  EXPECT_FALSE(client->IsServiceAuthEnabled());
  EXPECT_EQ(client->ServerAliveInterval(), seconds(0));

  std::vector<std::string> messages;
  for (const auto& r : capture->Records()) {
    EXPECT_EQ(r.level, slog::Level::kInfo);
    messages.push_back(r.message);
  }
  const std::vector<std::string> want = {"NoOpClient AuthProvider called",
                                         "NoOpClient Close called",
                                         "NoOpClient Connect called",
                                         "NoOpClient ConnectRaw called",
                                         "NoOpClient ConnectWith called",
                                         "NoOpClient Done called",
                                         "NoOpClient Done called",
                                         "NoOpClient Err called",
                                         "NoOpClient GetSSHAgentSigners called",
                                         "NoOpClient GetTarget called",
                                         "NoOpClient GetUser called",
                                         "NoOpClient IsForwardAgentEnabled called",
                                         "NoOpClient IsForwardClientTrustEnabled called",
                                         "NoOpClient IsServiceAuthEnabled called",
                                         "NoOpClient ServerAliveInterval called"};
  EXPECT_EQ(messages, want);
}

}  // namespace
}  // namespace local::sshclient
