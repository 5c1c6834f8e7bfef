// sshkit ssh with broker options: the command runs on the target sshd only
// after a python3-grpcio broker took one CreateSession (the payload alone,
// our user agent), directly and through a bastion; pin failures, a refusal
// and a non-PEM pin end the dial with their texts and no login.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/broker_peer.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/sshkit/sshkit_test_util.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"

namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class BrokerSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    if (!vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
    ASSERT_NO_FATAL_FAILURE(target_.Start());
    ASSERT_NO_FATAL_FAILURE(bastion_.Start());
    vdktest::WriteFile(known_hosts_, "target " + target_.HostPublicKey() + "\nbastion " +
                                         bastion_.HostPublicKey() + "\n");
    vdktest::WriteFile(config_, Block("bastion", bastion_, "") + Block("target", target_, "") +
                                    Block("behind", target_,
                                          "  HostKeyAlias target\n"
                                          "  ProxyCommand {\"host\":\"bastion\"}\n"));
    vdktest::WriteFile(dir_.Path() / "client.crt", client_.cert_pem);
    vdktest::WriteFile(dir_.Path() / "client.key", client_.key_pem);
    vdktest::WriteFile(dir_.Path() / "pin.crt", broker_.cert_pem);
  }

  std::string Block(const std::string& alias, const vdktest::SshdServer& s,
                    const std::string& extra) const {
    return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(s.Port()) +
           "\n  User " + s.User() + "\n  IdentityFile " + s.ClientKeyPath().string() +
           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + known_hosts_.string() +
           (extra.find("HostKeyAlias") == std::string::npos ? "\n  HostKeyAlias " + alias : "") +
           "\n" + extra;
  }

  std::vector<std::string> Args(const std::string& alias, int port,
                                const std::string& pin = "pin.crt") const {
    return {"ssh",
            "-F",
            config_.string(),
            "--broker",
            "127.0.0.1:" + std::to_string(port),
            "--broker-pin",
            (dir_.Path() / pin).string(),
            "--broker-cert",
            (dir_.Path() / "client.crt").string(),
            "--broker-key",
            (dir_.Path() / "client.key").string(),
            "--payload",
            kPayload,
            alias,
            "--",
            "echo",
            "logged in"};
  }

  static constexpr char kPayload[] = R"({"user":"alice"})";
  vdktest::SshdServer target_, bastion_;
  vdktest::TempDir dir_;
  vdktest::TempDir broker_dir_;
  fs::path config_ = dir_.Path() / "config";
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
  vdktest::TestCA ca_;
  vdktest::CertAndKey client_ = ca_.IssueClient("vdk client");
  vdktest::CertAndKey broker_ = vdktest::OpensslSelfSigned(dir_.Path(), "broker");
};

TEST_F(BrokerSshTest, BrokerCalledOnceBeforeTheLoginDirectAndThroughABastion) {
  vdktest::BrokerPeer peer(broker_dir_.Path(),
                           {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "", std::nullopt});
  auto direct = sshkit_test::Sshkit(Args("target", peer.Port()));
  EXPECT_EQ(direct.code, 0) << direct.err;
  EXPECT_EQ(direct.out, "logged in\n");
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CreateSession");
  EXPECT_EQ(calls[0]["request"], "1a10" + text::HexEncode(kPayload));
  EXPECT_TRUE(std::string(calls[0]["user_agent"]).starts_with("vdk-on-demand-rpc/"));

  const size_t logins_before = Count(bastion_.Log(), "Accepted publickey");
  auto behind = sshkit_test::Sshkit(Args("behind", peer.Port()));
  EXPECT_EQ(behind.code, 0) << behind.err;
  EXPECT_EQ(behind.out, "logged in\n");
  EXPECT_EQ(peer.Calls().size(), 2u);
  // One chain through the bastion for the broker, one for the target.
  EXPECT_EQ(Count(bastion_.Log(), "Accepted publickey") - logins_before, 2u) << bastion_.Log();
}

TEST_F(BrokerSshTest, BadBrokersEndTheDialWithoutALogin) {
  vdktest::CertAndKey issued = ca_.IssueServer({"broker"});
  vdktest::WriteFile(dir_.Path() / "issued.crt", issued.cert_pem);
  vdktest::WriteFile(dir_.Path() / "other.crt",
                     vdktest::OpensslSelfSigned(dir_.Path(), "other").cert_pem);
  vdktest::WriteFile(dir_.Path() / "junk.crt", "not a certificate\n");
  struct Case {
    const char* name;
    vdktest::BrokerPeerOptions broker;
    std::string pin;
    std::string want;
    size_t calls;
  } cases[] = {
      {"unpinned",
       {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "", std::nullopt},
       "other.crt",
       "Host certificate mismatch: No match found",
       0},
      {"with an intermediate",
       {issued.cert_pem + ca_.CertPEM(), issued.key_pem, ca_.CertPEM(), "", std::nullopt},
       "issued.crt",
       "Host certificate mismatch: expected 1 PeerCertificates",
       0},
      {"refusing",
       {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "",
        std::pair<std::string, std::string>{"FAILED_PRECONDITION", "user cannot be created"}},
       "pin.crt",
       "rpc error: code = FailedPrecondition desc = user cannot be created",
       1},
      {"non-PEM pin",
       {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "", std::nullopt},
       "junk.crt",
       "no PEM block found",
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdktest::TempDir d;
    vdktest::BrokerPeer peer(d.Path(), tc.broker);
    const size_t before = target_.Log().size();
    auto r = sshkit_test::Sshkit(Args("target", peer.Port(), tc.pin));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(peer.Calls().size(), tc.calls);
    EXPECT_EQ(target_.Log().find("Connection from", before), std::string::npos) << target_.Log();
  }
}

}  // namespace
