// A target whose broker must create the user first: `vdk ssh` (and the
// real ssh through `vdk proxycommand`) reaches it only after one session
// request to its broker, a python3-grpcio server requiring the service's
// client certificate, carrying the connection's metadata payload; a broker
// that refuses or is not the pinned one ends the connection before any
// login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "testing/broker_peer.h"
#include "testing/test_ca.h"
#include "text/hex.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class BrokeredTarget : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (!vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
  }

  // The target name behind a broker on port, pinning pin_pem.
  vdktest::SshdServer& AddBrokeredHost(const std::string& name, int port,
                                       const std::string& pin_pem,
                                       const std::string& payload = "") {
    auto sshd = std::make_unique<vdktest::SshdServer>(vdktest::SshdServer::Options{
        .extra_config = {"TrustedUserCAKeys " + service_.SSHCA().PublicKeyPath().string()}});
    sshd->Start();
    service_.AddHost({.name = name,
                      .id = "srv-" + name,
                      .hostname = name + ".internal",
                      .port = sshd->Port(),
                      .login_user = sshd->User(),
                      .host_key_line = sshd->HostPublicKey(),
                      .broker_port = port,
                      .broker_cert_pem = pin_pem,
                      .payload = payload});
    sshd_.push_back(std::move(sshd));
    return *sshd_.back();
  }

  vdktest::BrokerPeerOptions Broker(std::optional<std::pair<std::string, std::string>> error = {}) {
    return {broker_.cert_pem, broker_.key_pem, service_.CACertPEM(), "", std::move(error)};
  }

  vdktest::TempDir broker_dir_;
  vdktest::CertAndKey broker_ = vdktest::OpensslSelfSigned(broker_dir_.Path(), "broker");
};

TEST_F(BrokeredTarget, OneBrokerCallWithThePayloadBeforeTheLogin) {
  vdktest::BrokerPeer peer(broker_dir_.Path(), Broker());
  auto& target = AddBrokeredHost("od", peer.Port(), broker_.cert_pem);
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());

  Ran r = Vdk({"ssh", "od", "--command", "echo reached"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("reached"));
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CreateSession");
  // Field 3 alone: the connection's metadata payload as JSON.
  const std::string payload = R"({"entitlements_data":{"admin":false}})";
  EXPECT_EQ(calls[0]["request"], "1a" + text::HexEncode(std::string(1, char(payload.size()))) +
                                     text::HexEncode(payload));
  EXPECT_TRUE(std::string(calls[0]["user_agent"]).starts_with("vdk-on-demand-rpc/"));
  EXPECT_THAT(std::string(calls[0]["client_cert"]), HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(target.Log(), HasSubstr("Accepted publickey"));

  // The real ssh through the bridge asks the broker again.
  r = Run("ssh", {"-F", SshConfig(), "od", "echo again"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "again\n");
  EXPECT_EQ(peer.Calls().size(), 2u);
  ExpectNoSecretsInTheClear();
}

// The broker may check the payload against a signature: it gets the
// service's text, only the blanks between tokens dropped.
TEST_F(BrokeredTarget, ThePayloadReachesTheBrokerAsTheServiceWroteIt) {
  vdktest::BrokerPeer peer(broker_dir_.Path(), Broker());
  const std::string issued =
      "{ \"z\": 123456789012345678901234, \"a\": [1.50e3, -0],\n"
      "  \"s\": \"a b<&>\\u00e9\\/\" }";
  const std::string want = R"({"z":123456789012345678901234,"a":[1.50e3,-0],"s":"a b<&>\u00e9\/"})";
  AddBrokeredHost("od", peer.Port(), broker_.cert_pem, issued);
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());

  // By `vdk ssh`, then by the real ssh through the bridge.
  Ran r = Vdk({"ssh", "od", "--command", "echo reached"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Run("ssh", {"-F", SshConfig(), "od", "echo again"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["request"],
              "1a" + text::HexEncode(std::string(1, char(want.size()))) + text::HexEncode(want));
  }
}

TEST_F(BrokeredTarget, ARefusingOrUnpinnedBrokerEndsTheConnectionWithoutALogin) {
  vdktest::CertAndKey other = vdktest::OpensslSelfSigned(broker_dir_.Path(), "other");
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> error;
    std::string pin;
    std::string want;
    size_t calls;
  } cases[] = {
      {"refusing", std::pair<std::string, std::string>{"PERMISSION_DENIED", "no sessions today"},
       broker_.cert_pem, "no sessions today", 1},
      {"unpinned", std::nullopt, other.cert_pem, "Host certificate mismatch: No match found", 0},
  };
  bool logged_in = false;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdktest::TempDir d;
    vdktest::BrokerPeer peer(d.Path(), Broker(tc.error));
    auto& target = AddBrokeredHost(tc.name, peer.Port(), tc.pin);
    if (!logged_in) {
      ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
      logged_in = true;
    }
    Ran r = Run("ssh", {"-F", SshConfig(), tc.name, "echo reached"});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(tc.want));
    EXPECT_EQ(peer.Calls().size(), tc.calls);
    EXPECT_THAT(target.Log(), ::testing::Not(HasSubstr("Accepted publickey")));
  }
}

}  // namespace
}  // namespace e2e
