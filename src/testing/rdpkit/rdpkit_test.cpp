// rdpkit against the fake broker of our own and the python3-grpcio one: the
// session line, a pin refusal, the relay serving one viewer through the
// broker's echo, and the relay giving up when nobody connects; our broker
// in a process of its own (echo-broker) serving a relay until SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <thread>

#include "ossl/ossl.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/broker_peer.h"
#include "testing/echo_server.h"
#include "testing/fake_broker.h"
#include "testing/files.h"
#include "testing/rdpkit/rdpkit_test_util.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kFingerprint("\x01\x00\xab", 3);

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RdpkitTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "python" && !vdktest::BrokerPeer::Available()) {
      GTEST_SKIP() << "no python3-grpcio";
    }
    vdktest::WriteFile(dir_.Path() / "pin.crt", server_.cert_pem);
    vdktest::WriteFile(dir_.Path() / "other.crt", ca_.IssueServer({"x"}).cert_pem);
    vdktest::WriteFile(dir_.Path() / "client.crt", client_.cert_pem);
    vdktest::WriteFile(dir_.Path() / "client.key", client_.key_pem);
  }

  // Starts the broker of the parameter; its address.
  std::string StartBroker(std::optional<int> type = {}) {
    if (GetParam() == "python") {
      vdktest::BrokerPeerOptions o;
      o.cert_chain_pem = server_.cert_pem;
      o.key_pem = server_.key_pem;
      o.client_ca_pem = client_.cert_pem;
      o.seal_password = "pw";
      o.type = type;
      o.session_id = "sess-1";
      o.domain = "CORP";
      o.fingerprint = kFingerprint;
      python_.emplace(peer_dir_.Path(), o);
      return python_->Addr();
    }
    vdktest::FakeBrokerOptions o{server_.cert_pem, server_.key_pem, "pw", type};
    o.fingerprint = kFingerprint;
    ours_.emplace(o);
    return ours_->Addr();
  }

  std::vector<std::string> Flags(const std::string& addr, const std::string& pin = "pin.crt") {
    return {"--dest", addr,
            "--ca",   (dir_.Path() / pin).string(),
            "--cert", (dir_.Path() / "client.crt").string(),
            "--key",  (dir_.Path() / "client.key").string()};
  }

  vdktest::Outcome Run(std::vector<std::string> args) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    return vdktest::OutcomeOf(process::Run(c, rdpkit_test::Command(std::move(args))));
  }

  vdktest::TempDir dir_, peer_dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey server_ = ca_.IssueServer({"broker.test"});
  vdktest::CertAndKey client_ = vdktest::OpensslSelfSigned(dir_.Path(), "client", {}, true);
  std::optional<vdktest::FakeBroker> ours_;
  std::optional<vdktest::BrokerPeer> python_;
};

TEST_P(RdpkitTest, BrokerPrintsTheSessionOrTheRefusal) {
  const std::string addr = StartBroker();
  auto out = Run(std::vector<std::string>{"broker"} + Flags(addr));
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "session=sess-1 domain=CORP password-sha256=" + ossl::Sha256Hex("pw") +
                         " fingerprint=0100ab\n");
  EXPECT_THAT(out.err, Not(HasSubstr("pw ")));

  out = Run(std::vector<std::string>{"broker"} + Flags(addr, "other.crt"));
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.err, HasSubstr("Host certificate mismatch: No match found"));
}

TEST_P(RdpkitTest, BrokerWithAPasswordLoginAndNoPassword) {
  const std::string addr = StartBroker(1);
  auto args = std::vector<std::string>{"broker"} + Flags(addr);
  auto out = Run(args);
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.err, HasSubstr("CreateSession: Password encryption: Empty encryption type: 1"));
  args.push_back("--password-login");
  out = Run(args);
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "session=sess-1 domain=CORP password-sha256= fingerprint=0100ab\n");
}

TEST_P(RdpkitTest, RelayServesOneViewerThroughTheBroker) {
  const std::string addr = StartBroker();
  auto relay = rdpkit_test::StartListening(
      rdpkit_test::Command(std::vector<std::string>{"relay"} + Flags(addr)),
      dir_.Path() / "relay.out");
  ASSERT_TRUE(relay.p) << relay.p.error().Message();
  auto& p = relay.p;
  ASSERT_THAT(relay.line, ::testing::MatchesRegex("listening 127\\.0\\.0\\.1:[0-9]+\n"));
  const int port = relay.port;

  sysfd::Fd viewer = vdktest::DialLoopback(port);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(::write(viewer.get(), "ping", 4), 4);
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 4), "ping");
  ::shutdown(viewer.get(), SHUT_WR);
  auto done = vdktest::OutcomeOf(p->Wait());
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_THAT(done.err, HasSubstr("Client listening"));
}

TEST_P(RdpkitTest, RelayGivesUpWhenNobodyConnects) {
  const std::string addr = StartBroker();
  auto out = Run(std::vector<std::string>{"relay"} + Flags(addr) +
                 std::vector<std::string>{"--accept-wait", "200ms"});
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.out, ::testing::StartsWith("listening 127.0.0.1:"));
  EXPECT_THAT(out.err, HasSubstr("Timed out waiting for proxy conn"));
}

INSTANTIATE_TEST_SUITE_P(BothBrokers, RdpkitTest, ::testing::Values("ours", "python"),
                         [](const auto& info) { return info.param; });

TEST(RdpkitEchoBroker, ServesARelayUntilSIGTERMAndRefusesBadFlags) {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  const vdktest::CertAndKey server = ca.IssueServer({"broker.test"});
  const vdktest::CertAndKey client = vdktest::OpensslSelfSigned(dir.Path(), "client", {}, true);
  const auto file = [&](const std::string& name, const std::string& pem) {
    vdktest::WriteFile(dir.Path() / name, pem);
    return (dir.Path() / name).string();
  };
  const std::string key = file("server.key", server.key_pem);
  auto broker = rdpkit_test::StartListening(
      rdpkit_test::Command(
          {"echo-broker", "--cert", file("server.crt", server.cert_pem), "--key", key}),
      dir.Path() / "broker.out");
  ASSERT_TRUE(broker.p) << broker.p.error().Message();
  ASSERT_THAT(broker.line, ::testing::MatchesRegex("listening 127\\.0\\.0\\.1:[0-9]+\n"));

  auto relay = rdpkit_test::StartListening(
      rdpkit_test::Command({"relay", "--dest", "127.0.0.1:" + std::to_string(broker.port), "--ca",
                            (dir.Path() / "server.crt").string(), "--cert",
                            file("client.crt", client.cert_pem), "--key",
                            file("client.key", client.key_pem)}),
      dir.Path() / "relay.out");
  ASSERT_TRUE(relay.p) << relay.p.error().Message();
  sysfd::Fd viewer = vdktest::DialLoopback(relay.port);
  ASSERT_TRUE(viewer);
  ASSERT_EQ(::write(viewer.get(), "ping", 4), 4);
  EXPECT_EQ(vdktest::ReadUpTo(viewer.get(), 4), "ping");
  ::shutdown(viewer.get(), SHUT_WR);
  auto relayed = vdktest::OutcomeOf(relay.p->Wait());
  EXPECT_EQ(relayed.code, 0) << relayed.err;

  ASSERT_TRUE(broker.p->Signal(SIGTERM));
  auto stopped = vdktest::OutcomeOf(broker.p->Wait());
  EXPECT_EQ(stopped.code, 0) << stopped.err;

  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"echo-broker", "--key", key}, "--cert and --key are required"},
           {{"echo-broker", "--cert"}, "missing value or unknown flag: --cert"},
           {{"echo-broker", "--port", "1"}, "unknown flag: --port"},
           {{"echo-broker", "--cert", key, "--key", key}, "the broker cannot serve"},
           {{"echo-broker", "--cert", (dir.Path() / "none").string(), "--key", key}, "none"},
       }) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto out = vdktest::OutcomeOf(process::Run(c, rdpkit_test::Command(args)));
    EXPECT_EQ(out.code, 1) << args[1];
    EXPECT_THAT(out.out, Not(HasSubstr("listening"))) << args[1];
    EXPECT_THAT(out.err, HasSubstr(want));
  }
}

}  // namespace
