/*
 * Checks that TriggerUserCreation parses its input before dialling, hands the connector the right
 * target, sends the payload through the dialer, and returns and logs failures. The fixture makes
 * good options from a test CA and captures the default logger; the tests then spoil or replace
 * parts of those options. FakeConnector takes the place of the RPC layer so that what it was
 * handed can be examined, while one test runs the process's own connector against a peer broker.
 * Captured records pile up within a test, so the order of cases matters where a record must be
 * absent.
 */
#include "local/sshclient/ondemand/ondemand.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "slog/capture.h"
#include "testing/broker_peer.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"
#include "utils/ugrpc/client.h"
#include "version/version.h"

namespace local::sshclient::ondemand {
namespace {

using std::chrono::seconds;

// Remembers what it was given; its session writes the payload to the stream
// it dials, or fails with fail_with.
class FakeConnector : public BrokerConnector {
 public:
  std::optional<BrokerTarget> seen;
  std::optional<std::string> fail_with;

  errors::Result<std::unique_ptr<BrokerSession>> NewClient(const ctx::Context&,
                                                           BrokerTarget target) override {
    // Recorded before anything can fail, so an empty seen proves that TriggerUserCreation gave up
    // before it reached the connector.
    seen = target;
    struct Session : BrokerSession {
      DialFunc dial;
      // A copy of the connector's own field, because a local struct has no access to the members
      // of the object that creates it.
      std::optional<std::string> fail_with;
      errors::Status CreateSession(const ctx::Context& c, const std::string& payload) override {
        auto s = dial(c);
        if (!s) return errors::Fail(s.error());
        if (auto w = (*s)->Write(
                c, ssh::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
            !w) {
          return w;
        }
        (*s)->Close();
        // Looked at only after the payload is written and the stream closed, so a listener
        // receives the same bytes whether the call is to fail or not. A dial error returns earlier
        // and hides this one.
        if (fail_with) return errors::Fail(errors::New(*fail_with));
        return {};
      }
    };
    auto s = std::make_unique<Session>();
    s->dial = target.Dial;
    s->fail_with = fail_with;
    return std::unique_ptr<BrokerSession>(std::move(s));
  }
};

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TriggerUserCreation takes its logger from slog::Default(), so the capture has to be
    // installed before the call under test; TearDown puts a plain logger back so that later tests
    // do not write into this fixture's records.
    slog::SetDefault(slog::Logger(capture_));
    auto server = ca_.IssueServer({"broker"});
    auto client = ca_.IssueClient("me");
    auto cred = std::make_shared<client::sdk::BrokerCredential>();
    cred->Details.Certificate = client.cert_pem;
    cred->Details.PrivateKey = client.key_pem;
    opts_.Credentials = cred;
    opts_.HostCerts = {server.cert_pem};
    opts_.BrokerAddress = "10.0.0.5";
    opts_.BrokerPort = 8443;
    opts_.Payload = R"({"target":"srv1"})";
  }
  void TearDown() override { slog::SetDefault(slog::Logger()); }

  bool Logged(std::string_view message) const {
    for (const auto& r : capture_->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }

  // A dialler that must not be called.
  DialFunc NoDial() {
    return [this](const ctx::Context&) -> errors::Result<std::shared_ptr<ssh::Stream>> {
      // Counting as well as failing matters: the caller sees just an error, and the count tells a
      // dial that was tried from one that was not.
      ++dialled_;
      return errors::Fail(errors::New("dialled"));
    };
  }

  // One deadline, counted from the fixture's construction, covers all the calls a test makes with
  // this context.
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(30)).first;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  vdktest::TestCA ca_;
  Options opts_;
  int dialled_ = 0;
};

TEST_F(TriggerTest, BadCertificatesFailBeforeAnyDial) {
  struct Case {
    const char* name;
    std::function<void(Options&)> spoil;
    std::string record;
  };
  // Issues a key that is valid in itself but does not belong to the certificate in opts_, so the
  // pair check fails and not the parsing of the key.
  vdktest::TestCA other;
  // The bad host certificate is appended after the good one from SetUp, which shows that later
  // entries are parsed too and that one good pin is not enough.
  const Case cases[] = {
      {"host cert not PEM", [](Options& o) { o.HostCerts.push_back("not a certificate"); },
       "TriggerUserCreation: invalid UnmarshalX509Certificate"},
      {"key of another certificate",
       [&](Options& o) {
         // Copying Options copies just the pointer to the credential, so a fresh credential is
         // made here; the one shared with opts_ stays good for the next cases.
         auto cred = std::make_shared<client::sdk::BrokerCredential>(*o.Credentials);
         cred->Details.PrivateKey = other.IssueClient("x").key_pem;
         o.Credentials = cred;
       },
       "TriggerUserCreation: invalid X509KeyPair"},
      {"no credential", [](Options& o) { o.Credentials = nullptr; },
       "TriggerUserCreation: invalid X509KeyPair"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = opts_;
    tc.spoil(o);
    FakeConnector connector;
    EXPECT_FALSE(TriggerUserCreation(c_, NoDial(), o, connector));
    EXPECT_FALSE(connector.seen.has_value());
    EXPECT_TRUE(Logged(tc.record));
  }
  EXPECT_EQ(dialled_, 0);
}

// A stream that counts its Close calls.
class WatchedStream : public ssh::Stream {
 public:
  WatchedStream(std::shared_ptr<ssh::Stream> inner, std::shared_ptr<int> closes)
      : inner_(std::move(inner)), closes_(std::move(closes)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return inner_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return inner_->Write(c, data);
  }
  void Close() override {
    ++*closes_;
    inner_->Close();
  }

 private:
  std::shared_ptr<ssh::Stream> inner_;
  // Shared with the test, which reads the count after the call has returned and the stream may
  // already be destroyed.
  std::shared_ptr<int> closes_;
};

// The process's connector against a python3-grpcio broker requiring client
// certificates: one CreateSession with the payload alone, the user agent,
// the dialled stream closed on return; a broker matching no pin is refused.
TEST_F(TriggerTest, DefaultConnectorCallsThePinnedBrokerThroughTheDialler) {
  if (!vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
  vdktest::TempDir dir;
  auto broker = vdktest::OpensslSelfSigned(dir.Path(), "broker");
  const std::string broker_cert = broker.cert_pem;
  vdktest::BrokerPeer peer(dir.Path(),
                           {broker_cert, broker.key_pem, ca_.CertPEM(), "", std::nullopt});
  auto closes = std::make_shared<int>(0);
  const std::string addr = peer.Addr();
  DialFunc dial = [&, addr](const ctx::Context& c) -> errors::Result<std::shared_ptr<ssh::Stream>> {
    ++dialled_;
    auto s = utils::ugrpc::DialTCP(c, addr);
    if (!s) return s;
    return std::shared_ptr<ssh::Stream>(std::make_shared<WatchedStream>(*s, closes));
  };

  // The pin from SetUp belongs to a certificate this broker does not present, so it is replaced by
  // the broker's own.
  opts_.HostCerts = {broker_cert};
  ASSERT_TRUE(TriggerUserCreation(c_, dial, opts_));
  EXPECT_EQ(dialled_, 1);
  EXPECT_GE(*closes, 1);
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CreateSession");
  // The whole request is compared, a short prefix and then the payload's bytes in hex, so another
  // field set on the request would break the match.
  EXPECT_EQ(calls[0]["request"], "1a11" + text::HexEncode(opts_.Payload));
  // The space closes the version, so a longer version string would not pass; what follows the
  // space is not compared.
  EXPECT_TRUE(std::string(calls[0]["user_agent"])
                  .starts_with("vdk-on-demand-rpc/" + version::Version() + " "));

  // No pins: the call fails and nothing reaches the broker.
  opts_.HostCerts.clear();
  auto s = TriggerUserCreation(c_, dial, opts_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "rpc error: code = Unavailable desc = Host certificate mismatch: No match found");
  EXPECT_TRUE(Logged("Failed to RPC CreateSession"));
  // Still the one call from the first half: the peer's record is not reset between the two.
  EXPECT_EQ(peer.Calls().size(), 1u);
  // The count also runs over both halves, so the refused connection's stream has to be closed as
  // well to reach two.
  EXPECT_EQ(*closes, 2);
}

TEST_F(TriggerTest, TargetTextAndUserAgent) {
  // An IPv6 address must gain brackets, or its last group could not be told from the port.
  for (auto [address, want] :
       {std::pair{"10.0.0.5", "10.0.0.5:8443"}, std::pair{"2001:db8::5", "[2001:db8::5]:8443"}}) {
    opts_.BrokerAddress = address;
    FakeConnector connector;
    connector.fail_with = "stop";
    // NoDial makes the call fail inside CreateSession, by which time the connector has already
    // recorded the target that is checked below.
    EXPECT_FALSE(TriggerUserCreation(c_, NoDial(), opts_, connector));
    ASSERT_TRUE(connector.seen.has_value());
    EXPECT_EQ(connector.seen->Target, want);
    EXPECT_TRUE(connector.seen->UserAgent.starts_with("vdk-on-demand-rpc/"));
    EXPECT_EQ(connector.seen->HostCerts.size(), 1u);
  }
}

// The dialler reaches a loopback listener, which receives the payload; a
// failing broker call is returned and logged.
TEST_F(TriggerTest, DiallerCarriesTheCallAndAFailingCallEndsIt) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
  // into a. The dialer copies a, so it has to be created after that call.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  DialFunc dial = [a](const ctx::Context&) -> errors::Result<std::shared_ptr<ssh::Stream>> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return errors::Fail(errors::New("connect failed"));
    }
    return ssh::NewFdStream(fd, fd, true);
  };
  // The succeeding round must come first: records are not cleared between rounds, and the last
  // check of that round expects the failure record to be absent.
  for (bool fail : {false, true}) {
    FakeConnector connector;
    if (fail) connector.fail_with = "broker refused";
    // The call finishes before accept runs, on the same thread. That works because the kernel
    // completes the connection from the listen backlog and keeps the small payload in the socket
    // buffer until it is read.
    auto s = TriggerUserCreation(c_, dial, opts_, connector);
    int conn = ::accept(l, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::string got(64, '\0');
    auto n = ::read(conn, got.data(), got.size());
    ::close(conn);
    // Cuts the 64-byte buffer to what arrived. A read error or an early end gives an empty string,
    // which fails the comparison instead of matching by chance.
    got.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(got, opts_.Payload);
    EXPECT_EQ(bool(s), !fail);
    EXPECT_EQ(Logged("Failed to RPC CreateSession"), fail);
  }
  ::close(l);
}

TEST(OptionsTest, StoredOnTheBlock) {
  sshutils::conf::Host block;
  EXPECT_EQ(GetOptions(block), nullptr);
  auto o = std::make_shared<Options>();
  SetOptions(block, o);
  // Compares pointers, not contents: the block hands back the very record that was stored, so a
  // change made through one pointer is seen through the other.
  EXPECT_EQ(GetOptions(block), o);
}

}  // namespace
}  // namespace local::sshclient::ondemand
