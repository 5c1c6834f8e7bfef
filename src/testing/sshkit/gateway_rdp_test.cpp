// sshkit gateway-rdp against a python3-grpcio gateway (its own TLS, client
// certificates from our CA required): the handshake without questions, with
// a question answered at a real pseudo-terminal, refused without one, and
// with no identities to offer; bytes echoed both ways and the gateway's
// certificate question answered; an unreadable certificate ends the relay
// unanswered; a vaulted login needs the gateway's support.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "build_paths.h"
#include "ossl/ossl.h"
#include "sysfd/sysfd.h"
#include "testing/files.h"
#include "testing/gateway_peer.h"
#include "testing/pty_program.h"
#include "testing/sshkit/gateway_test_util.h"
#include "testing/sshkit/sshkit_test_util.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"
#include "utils/ugrpc/tls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sshkit_test::Sshkit;

constexpr char kHops[] = "opaque hop list: 10.0.0.5:3389 / \xc3\xa4";

class GatewayRdpTest : public sshkit_test::GatewayPeerTest {
 protected:
  // A peer whose launch message carries launch_ unless told otherwise.
  vdktest::GatewayPeer& Peer(vdktest::GatewayPeerOptions opts) {
    if (opts.rdp_launch.empty()) opts.rdp_launch = launch_.cert_pem;
    return GatewayPeerTest::Peer(std::move(opts));
  }

  std::vector<std::string> Args(const vdktest::GatewayPeer& peer,
                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"gateway-rdp",
                                     "--gateway",
                                     peer.Addr(),
                                     "--pin",
                                     (dir_.Path() / "pin.crt").string(),
                                     "--cert",
                                     (dir_.Path() / "client.crt").string(),
                                     "--key",
                                     (dir_.Path() / "client.key").string(),
                                     "--hops",
                                     kHops};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The events of one kind the gateway logged.
  static std::vector<nlohmann::json> Events(const vdktest::GatewayPeer& peer,
                                            const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& e : peer.RDPEvents()) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }

  std::string LaunchDigest() const {
    auto cert = utils::ugrpc::UnmarshalX509Certificate(launch_.cert_pem);
    EXPECT_TRUE(cert);
    return ossl::Sha256Hex(utils::ugrpc::DER(cert->get()));
  }

  vdktest::CertAndKey launch_ = vdktest::OpensslSelfSigned(dir_.Path(), "viewer.test");
};

TEST_F(GatewayRdpTest, WithoutQuestionsBytesEchoAndTheTargetCertificateIsAnswered) {
  auto& peer =
      Peer({.rdp_verify = ca_.IssueServer({"rdp.example.test"}).cert_pem, .rdp_verify_id = 7});
  std::string bytes;
  for (size_t i = 0; i < 300000; ++i) bytes += char(i * 131 % 251);
  // The input stays open until the certificate question was answered: an
  // answer cannot follow the end of the input, which half-closes the stream.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto cmd = sshkit_test::Command(Args(peer));
  cmd.stdin_source = process::Stdin::Fd(in[0]);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto p = process::Start(c, std::move(cmd));
  ::close(in[0]);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(sysfd::WriteAll(in[1], bytes).err, 0);
  for (int i = 0; i < 800 && Events(peer, "verify_response").empty(); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ::close(in[1]);
  auto r = sshkit_test::Finish(p->Wait());
  cancel();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string head = "prompted=false user= cert=" + LaunchDigest() + "\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out.substr(0, 200);
  EXPECT_TRUE(r.out.substr(head.size()) == bytes) << r.out.size() - head.size();

  auto inits = Events(peer, "init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["hops"], text::HexEncode(kHops));
  auto answers = Events(peer, "verify_response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 7);
  EXPECT_EQ(answers[0]["trusted"], 1);
  EXPECT_TRUE(Events(peer, "creds").empty());
}

// Typing before the hidden read switched the terminal to raw mode would let
// the terminal's own line editing handle the keys.
bool WaitRaw(vdktest::PtyProgram& p) {
  for (int i = 0; i < 400; ++i) {
    if (p.Stty() != p.InitialStty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST_F(GatewayRdpTest, CredentialsAreAskedAtTheTerminalAndNeverWithoutOne) {
  auto& peer = Peer({.rdp_identities = std::vector<std::string>{"alice", "bob"}});
  {
    vdktest::PtyProgram p(SSHKIT_PATH, Args(peer));
    ASSERT_TRUE(
        p.WaitFor("The following usernames are available to access this server:\n"
                  "0: alice\n1: bob\nEnter a username from the above list: "))
        << p.Transcript();
    p.Type("1\r");
    ASSERT_TRUE(p.WaitFor("Enter the password to RDP to this server as user bob: "))
        << p.Transcript();
    ASSERT_TRUE(WaitRaw(p));
    p.Type("s3cret pass\r");
    // Standard input is the terminal too: once the handshake is over (and
    // the terminal's settings are back), an end of input ends the relay.
    for (int i = 0; i < 400 && p.Output().find("prompted=") == std::string::npos; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    p.Type("\x04");
    p.Finish();
    EXPECT_EQ(p.Status(), 0) << p.Output();
    EXPECT_EQ(p.Output(), "prompted=true user=bob cert=" + LaunchDigest() + "\n");
    auto creds = Events(peer, "creds");
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0]["identity"], "bob");
    EXPECT_EQ(creds[0]["password"], "s3cret pass");
  }
  vdktest::PtyProgram p(SSHKIT_PATH, Args(peer), vdktest::PtyOptions().WithoutTerminal());
  p.Finish();
  EXPECT_NE(p.Status(), 0);
  EXPECT_NE(p.Output().find("RDP handshake failed: "), std::string::npos) << p.Output();
  EXPECT_NE(p.Output().find("non-interactive mode"), std::string::npos) << p.Output();
  EXPECT_EQ(Events(peer, "creds").size(), 1u);
  EXPECT_EQ(Events(peer, "init").size(), 2u);
}

TEST_F(GatewayRdpTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    vdktest::GatewayPeerOptions opts;
    std::vector<std::string> extra;
    std::string want;
    size_t inits = 1;
    bool printed = false;  // the handshake succeeded before the failure
  } cases[] = {
      {"no identities",
       {.rdp_identities = std::vector<std::string>{}},
       {},
       "RDP handshake failed: Your user is not assigned any valid Active Directory identities "
       "for this server in YBX"},
      {"an unreadable launch certificate",
       {.rdp_launch = "not a certificate"},
       {},
       "RDP handshake failed: could not digest public certificate given by gateway: "},
      {"an unreadable target certificate",
       {.rdp_verify = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
        .rdp_verify_id = 3},
       {},
       "error parsing certificate from gateway: ",
       1,
       true},
      {"vaulted, capability false",
       {.vaulted_rdp = false},
       {"--vaulted"},
       "the selected gateway does not support vaulted RDP password logins",
       0},
      {"vaulted, no capability service",
       {},
       {"--vaulted"},
       "the selected gateway does not support vaulted RDP password logins",
       0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto& peer = Peer(tc.opts);
    auto r = Sshkit(Args(peer, tc.extra));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out.starts_with("prompted=false"), tc.printed) << r.out;
    EXPECT_EQ(Events(peer, "init").size(), tc.inits);
    EXPECT_TRUE(Events(peer, "creds").empty());
    EXPECT_TRUE(Events(peer, "verify_response").empty());
  }
  auto& vaulting = Peer({.vaulted_rdp = true});
  auto r = Sshkit(Args(vaulting, {"--vaulted"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Events(vaulting, "init").size(), 1u);
}

}  // namespace
