// The transport client and the kind-0 proxy against two brokers: the fake
// broker of our own and an independent one on python3-grpcio. Sealed
// passwords open, the answer types, the pin checks, and a viewer's bytes
// relayed through the broker's echo with the session id in the first frame
// only; our fake alone also bends its seals and drops a stream.
#include "local/clientproxy/transport_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "local/clientproxy/clientproxy.h"
#include "slog/capture.h"
#include "sysfd/sysfd.h"
#include "testing/broker_peer.h"
#include "testing/echo_server.h"
#include "testing/fake_broker.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"
#include "version/version.h"

namespace local::clientproxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kFingerprint(
    "\x00\x01\xfe\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0"
    "\xd0\xe0\xf0\x0f\x42",
    21);

// What a test asks of a broker, and what it saw.
struct BrokerSetup {
  std::optional<int> type{};
  bool with_intermediate = false;
  bool refuse = false;  // the python peer refuses every call then
};

struct SeenFrame {
  std::string data, session_id;
};

class Broker {
 public:
  virtual ~Broker() = default;
  virtual std::string Addr() const = 0;
  // Each CreateSession's passwordLogin, and every call's user agent.
  virtual std::vector<bool> PasswordLogins() const = 0;
  virtual std::vector<std::string> UserAgents() const = 0;
  virtual std::vector<std::vector<SeenFrame>> Streams() const = 0;
  virtual bool WaitHalfClosed(int n) const = 0;
};

class Ours : public Broker {
 public:
  Ours(vdktest::FakeBrokerOptions o) : b_(std::move(o)) {}
  std::string Addr() const override { return b_.Addr(); }
  std::vector<bool> PasswordLogins() const override {
    std::vector<bool> out;
    for (const auto& c : b_.Calls()) {
      if (c.method == "CreateSession") out.push_back(c.password_login);
    }
    return out;
  }
  std::vector<std::string> UserAgents() const override {
    std::vector<std::string> out;
    for (const auto& c : b_.Calls()) out.push_back(c.user_agent);
    return out;
  }
  std::vector<std::vector<SeenFrame>> Streams() const override {
    std::vector<std::vector<SeenFrame>> out;
    for (const auto& s : b_.Streams()) {
      out.emplace_back();
      for (const auto& f : s) out.back().push_back({f.data, f.session_id});
    }
    return out;
  }
  bool WaitHalfClosed(int n) const override { return b_.WaitHalfClosed(n, 30s); }

 private:
  vdktest::FakeBroker b_;
};

class Python : public Broker {
 public:
  Python(const std::filesystem::path& dir, vdktest::BrokerPeerOptions o) : p_(dir, o) {}
  std::string Addr() const override { return p_.Addr(); }
  std::vector<bool> PasswordLogins() const override {
    std::vector<bool> out;
    for (const auto& c : p_.Calls()) {
      if (c["method"] == "CreateSession") out.push_back(c["request"] == "0801");
    }
    return out;
  }
  std::vector<std::string> UserAgents() const override {
    std::vector<std::string> out;
    for (const auto& c : p_.Calls()) {
      if (c.contains("user_agent")) out.push_back(c["user_agent"]);
    }
    return out;
  }
  std::vector<std::vector<SeenFrame>> Streams() const override {
    std::vector<std::vector<SeenFrame>> out;
    for (const auto& c : p_.Calls()) {
      if (c["method"] == "TransportRDP") out.emplace_back();
      if (c["method"] == "frame" && !out.empty()) {
        out.back().push_back({*text::HexDecode(std::string(c["data"])),
                              *text::HexDecode(std::string(c["session_id"]))});
      }
    }
    return out;
  }
  bool WaitHalfClosed(int n) const override {
    for (int i = 0; i < 3000; i++) {
      int seen = 0;
      for (const auto& c : p_.Calls()) seen += c["method"] == "half-close";
      if (seen >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  vdktest::BrokerPeer p_;
};

// A kind-0 proxy over client on a fresh loopback port, serving on a task
// of its own.
struct Serving {
  Serving(std::shared_ptr<TransportClient> client, std::shared_ptr<slog::CaptureHandler> capture,
          const ctx::Context& c) {
    auto l = OpenLocalListener();
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    port = l->port;
    proxy = NewRDPClientProxy(std::move(client));
    proxy->SetLogger(slog::Logger(capture));
    proxy->UseListener(l->listener);
    served = std::async(std::launch::async, [this, c] { return proxy->ServeOnce(c); });
  }
  int port = 0;
  std::unique_ptr<ClientProxy> proxy;
  std::future<errors::Status> served;  // goes first: waits for the task
};

bool Logged(const slog::CaptureHandler& capture, std::string_view message) {
  for (const auto& r : capture.Records()) {
    if (r.message == message) return true;
  }
  return false;
}

class BrokerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (Python() && !vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
  }
  bool Python() const { return GetParam() == "python"; }

  std::unique_ptr<Broker> Start(const BrokerSetup& setup) {
    std::string chain = server_.cert_pem + (setup.with_intermediate ? ca_.CertPEM() : "");
    if (Python()) {
      vdktest::BrokerPeerOptions o;
      o.cert_chain_pem = chain;
      o.key_pem = server_.key_pem;
      o.client_ca_pem = client_.cert_pem;
      o.seal_password = kPassword;
      o.type = setup.type;
      o.session_id = "sess-1";
      o.domain = "CORP";
      o.fingerprint = kFingerprint;
      if (setup.refuse) o.error = {{"PERMISSION_DENIED", "no stream for you"}};
      auto dir = std::make_unique<vdktest::TempDir>();
      auto b = std::make_unique<class Python>(dir->Path(), o);
      dirs_.push_back(std::move(dir));
      return b;
    }
    vdktest::FakeBrokerOptions o;
    o.cert_chain_pem = chain;
    o.key_pem = server_.key_pem;
    o.password = kPassword;
    o.type = setup.type;
    o.fingerprint = kFingerprint;
    o.refuse_transport = setup.refuse;
    return std::make_unique<Ours>(o);
  }

  std::shared_ptr<TransportClient> Client(const Broker& b,
                                          std::vector<std::string> trusted = {"pinned"}) {
    for (auto& t : trusted) {
      if (t == "pinned") t = server_.cert_pem;
    }
    auto c = NewTransportClient({b.Addr(), trusted, client_.cert_pem, client_.key_pem});
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    (*c)->SetLogger(slog::Logger(capture_));
    return *c;
  }

  static constexpr const char* kPassword = "s3cret pass";
  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey server_ = ca_.IssueServer({"broker.test"});
  vdktest::CertAndKey client_ = vdktest::OpensslSelfSigned(dir_.Path(), "client", {}, true);
  std::vector<std::unique_ptr<vdktest::TempDir>> dirs_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), 60s).first;
};

TEST_P(BrokerTest, OpensTheSealedPasswordAndPassesTheFingerprintOn) {
  auto broker = Start({});
  auto client = Client(*broker);
  ASSERT_TRUE(client);
  auto session = client->CreateSession(c_, false);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->Password, kPassword);
  EXPECT_EQ(session->SessionID, "sess-1");
  EXPECT_EQ(session->Domain, "CORP");
  EXPECT_EQ(client->SessionID(), "sess-1");
  auto fp = client->GetRemoteServerCert(c_);
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(fp->Fingerprint, kFingerprint);

  EXPECT_EQ(broker->PasswordLogins(), std::vector<bool>{false});
  for (const auto& ua : broker->UserAgents()) {
    EXPECT_THAT(ua, ::testing::StartsWith("vdk-proxy/" + version::Version()));
  }
  for (const auto& r : capture_->Records()) EXPECT_THAT(r.message, Not(HasSubstr("s3cret")));
}

TEST_P(BrokerTest, AnswerTypes) {
  struct Case {
    int type;
    bool password_login;
    std::string want_error;
  } cases[] = {
      {1, true, ""},
      {1, false, "CreateSession: Password encryption: Empty encryption type: 1"},
      {7, true, "CreateSession: Password encryption: Unknown encryption type: 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.type << " " << tc.password_login);
    auto broker = Start({.type = tc.type});
    auto client = Client(*broker);
    ASSERT_TRUE(client);
    auto session = client->CreateSession(c_, tc.password_login);
    // The session id is kept before the password is looked at.
    EXPECT_EQ(client->SessionID(), "sess-1");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(session) << session.error().Message();
      EXPECT_EQ(session->Password, "");
      EXPECT_EQ(session->Domain, "CORP");
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().Message(), tc.want_error);
      // A failed call leaves the client usable.
      EXPECT_TRUE(client->GetRemoteServerCert(c_));
    }
    EXPECT_EQ(broker->PasswordLogins(), std::vector<bool>{tc.password_login});
  }
}

TEST_P(BrokerTest, OnlyTheOnePinnedCertificateAlone) {
  auto broker = Start({});
  auto chained = Start({.with_intermediate = true});
  const std::string foreign = ca_.IssueServer({"other.test"}).cert_pem;
  struct Case {
    const char* name;
    const Broker* broker;
    std::vector<std::string> trusted;
    std::string want;
  } cases[] = {
      {"foreign", broker.get(), {foreign}, "Host certificate mismatch: No match found"},
      {"none trusted", broker.get(), {}, "Host certificate mismatch: No match found"},
      {"with an intermediate",
       chained.get(),
       {"pinned"},
       "Host certificate mismatch: expected 1 PeerCertificates"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = Client(*tc.broker, tc.trusted);
    ASSERT_TRUE(client);
    auto session = client->CreateSession(c_, false);
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().Message(), HasSubstr(tc.want));
    capture_->Clear();
    auto fp = client->GetRemoteServerCert(c_);
    ASSERT_FALSE(fp);
    EXPECT_THAT(fp.error().Message(), HasSubstr(tc.want));
    EXPECT_TRUE(Logged(*capture_, "Error in GetRemoteServerCert"));
  }
  // A foreign pin first, the right one second: the pinned one is accepted.
  auto client = Client(*broker, {foreign, "pinned"});
  EXPECT_TRUE(client->CreateSession(c_, false));
}

TEST_P(BrokerTest, RelaysTheViewerThroughTheEchoWithTheSessionIdFirst) {
  auto broker = Start({});
  auto client = Client(*broker);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->CreateSession(c_, false));
  Serving serving(client, capture_, c_);

  sysfd::Fd viewer = vdktest::DialLoopback(serving.port);
  ASSERT_TRUE(viewer);
  std::string all;
  for (const std::string& block : std::vector<std::string>{"x", "hello", std::string(10000, 'b')}) {
    ASSERT_EQ(::write(viewer.get(), block.data(), block.size()), ssize_t(block.size()));
    EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), block.size()), block);
    all += block;
  }
  EXPECT_FALSE(vdktest::DialLoopback(serving.port)) << "a second connection was accepted";
  ::shutdown(viewer.get(), SHUT_WR);
  auto r = serving.served.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(broker->WaitHalfClosed(1));
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 1), "");

  auto streams = broker->Streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_GE(streams[0].size(), 3u);
  std::string data;
  for (size_t i = 0; i < streams[0].size(); i++) {
    EXPECT_EQ(streams[0][i].session_id, i == 0 ? "sess-1" : "") << i;
    EXPECT_LE(streams[0][i].data.size(), kRelayBufferSize);
    data += streams[0][i].data;
  }
  EXPECT_EQ(streams[0][0].data, "x");
  EXPECT_EQ(data, all);
  EXPECT_FALSE(Logged(*capture_, "error transporting RDP"));
}

// Frames leave without waiting for each other's writes: a transfer much
// larger than every buffer on the way, written while the echo is read,
// arrives whole and in order, in frames of at most one relay buffer; the
// viewer's close then reaches the broker as the half-close.
TEST_P(BrokerTest, ALargeTransferBothWaysArrivesWholeAndInOrder) {
  auto broker = Start({});
  auto client = Client(*broker);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->CreateSession(c_, false));
  Serving serving(client, capture_, c_);
  sysfd::Fd viewer = vdktest::DialLoopback(serving.port);
  ASSERT_TRUE(viewer);

  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char((i * 2654435761u) >> 13);
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      const ssize_t n =
          ::write(viewer.get(), sent.data() + off, std::min<size_t>(65536, sent.size() - off));
      if (n <= 0) break;
      off += size_t(n);
    }
  });
  std::string echoed;
  std::vector<char> buf(1 << 16);
  while (echoed.size() < sent.size()) {
    const ssize_t n = ::read(viewer.get(), buf.data(), buf.size());
    if (n <= 0) break;
    echoed.append(buf.data(), size_t(n));
  }
  writer.join();
  EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << sent.size() << " bytes";
  ::shutdown(viewer.get(), SHUT_WR);
  auto r = serving.served.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(broker->WaitHalfClosed(1));
  EXPECT_FALSE(Logged(*capture_, "error transporting RDP"));

  auto streams = broker->Streams();
  ASSERT_EQ(streams.size(), 1u);
  std::string data;
  for (const auto& f : streams[0]) {
    EXPECT_LE(f.data.size(), kRelayBufferSize);
    data += f.data;
  }
  EXPECT_TRUE(data == sent) << "the broker read " << data.size() << " bytes";
}

TEST_P(BrokerTest, ARefusedStreamIsOnlyLogged) {
  auto broker = Start({.refuse = true});
  auto client = Client(*broker);
  ASSERT_TRUE(client);
  Serving serving(client, capture_, c_);
  sysfd::Fd viewer = vdktest::DialLoopback(serving.port);
  ASSERT_TRUE(viewer);
  (void)!::write(viewer.get(), "hi", 2);
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 1), "");  // closed
  auto r = serving.served.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Logged(*capture_, "error transporting RDP"));
  EXPECT_TRUE(Logged(*capture_, "client.transport failed"));
}

INSTANTIATE_TEST_SUITE_P(BothBrokers, BrokerTest, ::testing::Values("ours", "python"),
                         [](const auto& info) { return info.param; });

class OurBrokerTest : public ::testing::Test {
 protected:
  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey server_ = ca_.IssueServer({"broker.test"});
  vdktest::CertAndKey client_ = vdktest::OpensslSelfSigned(dir_.Path(), "client", {}, true);
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), 60s).first;

  std::shared_ptr<TransportClient> Client(const vdktest::FakeBroker& b) {
    auto c = NewTransportClient({b.Addr(), {server_.cert_pem}, client_.cert_pem, client_.key_pem});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
};

TEST_F(OurBrokerTest, BadSealsFailWithTheirCauses) {
  struct Case {
    const char* name;
    size_t key_size;
    bool bad_tag;
    std::string want;
  } cases[] = {
      {"short session key", 16, false,
       "crypto.DecryptWithSessionKey: invalid session key length: expected 32 bytes, received 16"},
      {"bad tag", 0, true, "crypto.DecryptWithSessionKey: failed to unseal secret value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdktest::FakeBroker broker(
        {server_.cert_pem, server_.key_pem, "pw", {}, tc.key_size, tc.bad_tag});
    auto client = Client(broker);
    auto session = client->CreateSession(c_, false);
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().Message(), HasSubstr(tc.want));
    EXPECT_EQ(client->SessionID(), "sess-1");
  }
}

TEST_F(OurBrokerTest, ABrokerDroppingTheStreamEndsTheRelayWithoutASessionId) {
  vdktest::FakeBrokerOptions o{server_.cert_pem, server_.key_pem};
  o.drop_after_frames = 1;
  vdktest::FakeBroker broker(o);
  auto client = Client(broker);
  auto capture = std::make_shared<slog::CaptureHandler>();
  client->SetLogger(slog::Logger(capture));
  // No CreateSession: there is no session id to send.
  Serving serving(client, capture, c_);
  sysfd::Fd viewer = vdktest::DialLoopback(serving.port);
  ASSERT_EQ(::write(viewer.get(), "one", 3), 3);
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 100), "one");  // then the end
  EXPECT_TRUE(serving.served.get());
  EXPECT_TRUE(Logged(*capture, "failed to recv from destination"));
  EXPECT_TRUE(Logged(*capture, "error transporting RDP"));
  ASSERT_EQ(broker.Streams().size(), 1u);
  EXPECT_EQ(broker.Streams()[0][0].session_id, "");
}

TEST(NewTransportClientTest, RefusesWhatCannotBeUsed) {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  const auto rsa = vdktest::OpensslSelfSigned(dir.Path(), "rsa", {}, true);
  const auto ec = ca.IssueClient("ec");
  struct Case {
    const char* name;
    ClientOptions opts;
    std::string want;
  } cases[] = {
      {"EC key",
       {"b:1", {}, ec.cert_pem, ec.key_pem},
       "the client key is ECDSA, not RSA: it cannot open the broker's session key"},
      {"no PEM",
       {"b:1", {rsa.cert_pem, "garbage"}, rsa.cert_pem, rsa.key_pem},
       "no PEM block found"},
      {"a key as certificate",
       {"b:1", {rsa.key_pem}, rsa.cert_pem, rsa.key_pem},
       "invalid PEM block type"},
      {"key of another", {"b:1", {}, rsa.cert_pem, ec.key_pem}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewTransportClient(tc.opts);
    ASSERT_FALSE(c);
    if (!tc.want.empty()) {
      EXPECT_EQ(c.error().Message(), tc.want);
    }
  }
}

}  // namespace
}  // namespace local::clientproxy
