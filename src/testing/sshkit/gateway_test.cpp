// sshkit gateway-ssh against a python3-grpcio gateway (its own TLS, client
// certificates from our CA required) relaying to a real sshd: a command's
// output, status and 5 MB of output arrive whole, banners reach stderr, the
// target is in no known_hosts file; through a bastion the forward shows in
// its log; each mode's stream type or refusal; vaulted logins need the
// gateway's support; unpinned, chained and TLS 1.2 gateways are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/gateway_peer.h"
#include "testing/sshd_server.h"
#include "testing/sshkit/gateway_test_util.h"
#include "testing/sshkit/sshkit_test_util.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"

namespace {

namespace fs = std::filesystem;
using sshkit_test::Sshkit;

class GatewaySshTest : public sshkit_test::GatewayPeerTest {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    GatewayPeerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(target_.Start());
    ASSERT_NO_FATAL_FAILURE(bastion_.Start());
    // The target's block names no known host: the gateway vouches for it.
    vdktest::WriteFile(
        config_, "Host target\n  HostName target.invalid\n  User " + target_.User() +
                     "\n  IdentityFile " + target_.ClientKeyPath().string() +
                     "\n  IdentitiesOnly yes\n  StrictHostKeyChecking yes\n"
                     "  UserKnownHostsFile " +
                     (dir_.Path() / "empty_known_hosts").string() +
                     "\nHost bastion\n  HostName 127.0.0.1\n  Port " +
                     std::to_string(bastion_.Port()) + "\n  User " + bastion_.User() +
                     "\n  IdentityFile " + bastion_.ClientKeyPath().string() +
                     "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                     bastion_.KnownHostsPath().string() +
                     "\n  HostKeyAlias [127.0.0.1]:" + std::to_string(bastion_.Port()) + "\n");
  }

  std::string Hops() const { return "127.0.0.1:" + std::to_string(target_.Port()); }

  std::vector<std::string> Args(const vdktest::GatewayPeer& peer, std::vector<std::string> command,
                                const std::string& mode = "ssh",
                                std::vector<std::string> extra = {},
                                const std::string& pin = "pin.crt") const {
    std::vector<std::string> args = {"gateway-ssh", "-F", config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& a : std::vector<std::string>{
             "--gateway", peer.Addr(), "--pin", (dir_.Path() / pin).string(), "--cert",
             (dir_.Path() / "client.crt").string(), "--key", (dir_.Path() / "client.key").string(),
             "--mode", mode, "--hops", Hops(), "target", "--"}) {
      args.push_back(a);
    }
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  vdktest::SshdServer target_;
  vdktest::SshdServer bastion_{{.extra_config = {"LogLevel DEBUG1"}}};
  fs::path config_ = dir_.Path() / "config";
};

TEST_F(GatewaySshTest, CommandsRunOnTheTargetBehindTheGateway) {
  auto& peer = Peer({.banner = "Welcome through the gateway\n"});
  auto r = Sshkit(Args(peer, {"echo", "ok"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(r.err.find("Welcome through the gateway\n"), std::string::npos) << r.err;

  r = Sshkit(Args(peer, {"exit", "7"}));
  EXPECT_EQ(r.code, 7) << r.err;

  std::string big;
  big.reserve(5000000);
  for (size_t i = 0; i < 5000000; ++i) big += char('a' + (i * 7919 + i / 977) % 26);
  Write("big", big);
  r = Sshkit(Args(peer, {"cat", (dir_.Path() / "big").string()}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);

  auto streams = peer.Streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0]["req"], text::HexEncode(Hops()));
  EXPECT_EQ(streams[0]["connection_type"], 0);
  EXPECT_EQ(streams[0]["version"], 1);
  EXPECT_NE(std::string(streams[0]["client_cert"]).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.Path() / "empty_known_hosts"));
}

TEST_F(GatewaySshTest, ThroughABastionTheForwardCarriesTheGatewayStream) {
  auto& peer = Peer({});
  auto r = Sshkit(Args(peer, {"echo", "via"}, "ssh", {"--via", "bastion"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "via\n");
  EXPECT_NE(bastion_.Log().find("target 127.0.0.1 port " + std::to_string(peer.Port())),
            std::string::npos)
      << bastion_.Log();
  EXPECT_EQ(peer.Streams().size(), 1u);
}

TEST_F(GatewaySshTest, ModesAndVaultedLogins) {
  auto& plain = Peer({});
  auto& refusing = Peer({.vaulted_ssh = false});
  auto& vaulting = Peer({.vaulted_ssh = true});
  const std::string vaulted_text =
      "the selected gateway does not support vaulted SSH password logins";
  struct Case {
    const char* name;
    vdktest::GatewayPeer* peer;
    std::string mode;
    bool vaulted;
    std::string want_err;  // "" runs the command
    int type = 0;
  } cases[] = {
      {"ssh", &plain, "ssh", false, "", 0},
      {"tcp", &plain, "tcp", false, "", 1},
      {"forward", &plain, "forward", false, "", 2},
      {"command", &plain, "command", false,
       "Gateway client is in command mode, but is attempting to make an SSH connection"},
      {"empty", &plain, "", false,
       "unrecognized gateway connection type ''. you may have to upgrade your client."},
      {"vaulted, no capability service", &plain, "ssh", true, vaulted_text},
      {"vaulted, capability false", &refusing, "ssh", true, vaulted_text},
      {"vaulted, capability true", &vaulting, "ssh", true, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t before = tc.peer->Streams().size();
    auto r = Sshkit(
        Args(*tc.peer, {"echo", "ok"}, tc.mode,
             tc.vaulted ? std::vector<std::string>{"--vaulted"} : std::vector<std::string>{}));
    auto streams = tc.peer->Streams();
    if (tc.want_err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "ok\n");
      ASSERT_EQ(streams.size(), before + 1);
      EXPECT_EQ(streams.back()["connection_type"], tc.type);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(tc.want_err), std::string::npos) << r.err;
      EXPECT_EQ(streams.size(), before);
    }
  }
}

TEST_F(GatewaySshTest, UnpinnedChainedAndOldGatewaysAreRefused) {
  vdktest::CertAndKey issued = ca_.IssueServer({"gateway.test"});
  Write("issued.crt", issued.cert_pem);
  Write("other.crt", vdktest::OpensslSelfSigned(dir_.Path(), "other.test").cert_pem);
  struct Case {
    const char* name;
    vdktest::GatewayPeerOptions opts;
    std::string pin, want;
  } cases[] = {
      {"unpinned", {}, "other.crt", "No matching HostCertificate found"},
      {"an intermediate added",
       {.cert_chain_pem = issued.cert_pem + ca_.CertPEM(), .key_pem = issued.key_pem},
       "issued.crt",
       "expected a single host certificate, received 2"},
      {"TLS 1.2 only", {.tls12_only = true}, "pin.crt", "Gateway client connect error"},
  };
  const size_t logins = target_.Log().size();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& peer = Peer(tc.opts);
    auto r = Sshkit(Args(peer, {"echo", "ok"}, "ssh", {}, tc.pin));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    if (!tc.opts.tls12_only) {
      EXPECT_TRUE(peer.Streams().empty());
    }
  }
  EXPECT_EQ(target_.Log().find("Connection from", logins), std::string::npos) << target_.Log();
}

}  // namespace
