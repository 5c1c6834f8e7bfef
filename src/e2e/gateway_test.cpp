// A target behind an access gateway: the service's hop list ends in a
// gateway hop, and `vdk ssh` (and the real ssh and scp through `vdk
// proxycommand`) reach the target through the pinned gateway, which
// requires the service's client certificate and relays to the target,
// directly and behind a bastion. The login at the target is the user's own
// key; the target is in no known_hosts file. A gateway that is not the
// pinned one ends the connection before any login, with the pin's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "testing/fake_gateway.h"
#include "testing/files.h"
#include "testing/test_ca.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class GatewayTarget : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    gateway_.emplace(
        vdktest::FakeGatewayOptions{.identity = gwid_, .client_ca_pem = service_.CACertPEM()});
    ASSERT_NO_FATAL_FAILURE(gateway_->Start());
  }

  // The target name behind the gateway, whose hop pins pin_pem; the user's
  // own key (~/.ssh/id_ed25519) is the one it accepts.
  vdktest::SshdServer& AddGatewayHost(const std::string& name, const std::string& pin_pem) {
    auto sshd = std::make_unique<vdktest::SshdServer>();
    sshd->Start();
    EXPECT_NE(sshd->Port(), 0);
    service_.AddHost({.name = name,
                      .id = "srv-" + name,
                      .hostname = name + ".internal",
                      .port = sshd->Port(),
                      .login_user = sshd->User(),
                      .host_key_line = sshd->HostPublicKey(),
                      .gateway_address = gateway_->Addr(),
                      .gateway_cert_pem = pin_pem});
    vdktest::WriteFile(home_.Path() / ".ssh" / "id_ed25519",
                       vdktest::ReadFile(sshd->ClientKeyPath()), 0600);
    sshd_.push_back(std::move(sshd));
    return *sshd_.back();
  }

  vdktest::TempDir keys_;
  vdktest::CertAndKey gwid_ = vdktest::OpensslSelfSigned(keys_.Path(), "gateway.test");
  std::optional<vdktest::FakeGateway> gateway_;
};

TEST_F(GatewayTarget, SshAndScpReachTheTargetDirectlyAndBehindABastion) {
  auto& target = AddGatewayHost("gw-web", gwid_.cert_pem);
  AddHost("b1");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string hops = "127.0.0.1:" + std::to_string(target.Port());

  std::string payload;
  for (size_t i = 0; i < 300000; ++i) payload += char('a' + (i * 7919) % 26);
  const fs::path up = work_.Path() / "up.bin";
  vdktest::WriteFile(up, payload);

  struct Case {
    const char* name;
    std::vector<std::string> via;
  } cases[] = {{"direct", {}}, {"behind b1", {"--via", "b1"}}};
  size_t streams = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"ssh"};
    args.insert(args.end(), tc.via.begin(), tc.via.end());
    args.insert(args.end(), {"--command", "echo \"on $(whoami)\"; exit 5", "gw-web"});
    Ran r = Vdk(args);
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.out, "on " + target.User() + "\n");

    std::string via;
    for (const auto& a : tc.via) via += (via.empty() ? "" : " ") + a;
    const std::string cfg = SshConfig(via);
    const fs::path remote = work_.Path() / ("remote-" + std::to_string(tc.via.size()) + ".bin");
    const fs::path down = work_.Path() / ("down-" + std::to_string(tc.via.size()) + ".bin");
    r = Run("scp", {"-F", cfg, up.string(), "gw-web:" + remote.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run("scp", {"-F", cfg, "gw-web:" + remote.string(), down.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(vdktest::ReadFile(down) == payload);

    streams += 3;
    auto inits = gateway_->Inits();
    ASSERT_EQ(inits.size(), streams);
    EXPECT_EQ(inits.back().init().req(), hops);
  }
  EXPECT_THAT(sshd_[1]->Log(), HasSubstr("Accepted publickey"));
  ExpectNoSecretsInTheClear();
}

TEST_F(GatewayTarget, AnUnpinnedGatewayEndsTheConnectionBeforeAnyLogin) {
  vdktest::CertAndKey other = vdktest::OpensslSelfSigned(keys_.Path(), "other.test");
  auto& target = AddGatewayHost("gw-other", other.cert_pem);
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  Ran r = Vdk({"ssh", "--command", "echo reached", "gw-other"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("No matching HostCertificate found"));
  EXPECT_TRUE(gateway_->Inits().empty());
  EXPECT_THAT(target.Log(), ::testing::Not(HasSubstr("Accepted publickey")));
}

}  // namespace
}  // namespace e2e
