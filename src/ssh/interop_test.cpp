// Interoperability with the real OpenSSH on loopback: our client against
// sshd, and the real ssh against our server reached through ProxyCommand,
// for every algorithm this package supports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "build_paths.h"
#include "process/process.h"
#include "ssh/algorithms.h"
#include "ssh/transport.h"
#include "ssh/transport_test_util.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kMsgUserauthRequest = 50;
constexpr uint8_t kMsgUserauthSuccess = 52;
constexpr uint8_t kMsgGlobalRequest = 80;
constexpr uint8_t kMsgRequestFailure = 82;

std::shared_ptr<Stream> Dial(int port) {
  auto s = vdktest_ssh::DialLoopback(port);
  if (!s) ADD_FAILURE() << "connect to port " << port << ": " << errno;
  return s;
}

std::string Keygen(const fs::path& path, const std::string& type, const std::string& bits) {
  process::Command cmd;
  cmd.name = "ssh-keygen";
  cmd.args = {"-q", "-t", type, "-N", "", "-f", path.string()};
  if (!bits.empty()) cmd.args.insert(cmd.args.end(), {"-b", bits});
  auto out = process::Run(ctx::Background(), cmd);
  EXPECT_TRUE(out) << type << ": " << (out ? "" : out.error().Message());
  return path.string();
}

// Host keys of every kind, for both peers.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ecdsa_ = Keygen(keys_.Path() / "ecdsa", "ecdsa", "256");
    rsa_ = Keygen(keys_.Path() / "rsa", "rsa", "2048");
    dsa_ = Keygen(keys_.Path() / "dsa", "dsa", "1024");
    ed25519_ = Keygen(keys_.Path() / "ed25519", "ed25519", "");
  }
  vdktest::TempDir keys_;
  std::string ecdsa_, rsa_, dsa_, ed25519_;
};

// Logs in with a public key (RFC 4252 section 7): sshd re-exchanges keys
// only with authenticated clients.
void Login(Transport& tr, const ctx::Context& c, const std::string& user, Signer& key) {
  std::string alg = SignatureAlgorithmsFor(key.Public().Type()).front();
  Writer req(kMsgUserauthRequest);
  req.String(user)
      .String("ssh-connection")
      .String("publickey")
      .Bool(true)
      .String(alg)
      .String(key.Public().Blob());
  Writer signed_data;
  signed_data.String(tr.SessionID()).Raw(req.Data());
  auto sig = key.Sign(c, signed_data.Data(), alg);
  ASSERT_TRUE(sig);
  req.String(sig->Marshal());
  ASSERT_TRUE(tr.WritePacket(c, req.Data()));
  auto answer = tr.ReadPacket(c);
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ((*answer)[0], kMsgUserauthSuccess);
}

// One connection of our client to sshd: key exchange, the user
// authentication service and a login, a key re-exchange, and one more round
// trip.
void ClientSession(const vdktest::SshdServer& sshd, ClientConfig cfg, const std::string& want_kex) {
  int port = sshd.Port();
  auto stream = Dial(port);
  ASSERT_TRUE(stream);
  // A guard against a hang only: the group-exchange methods test the
  // server's group for a safe prime at each exchange (about 2 s of CPU for a
  // 3072-bit group), which a loaded machine stretches past a tight bound.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
  auto t = Transport::NewClient(c, stream, std::move(cfg));
  ASSERT_TRUE(t) << t.error().Message();
  Transport& tr = **t;
  EXPECT_EQ(tr.Negotiated().Kex, want_kex);
  EXPECT_TRUE(tr.StrictKex());
  EXPECT_TRUE(tr.ServerVersion().starts_with("SSH-2.0-OpenSSH_"));

  ASSERT_TRUE(tr.WritePacket(c, Writer(kMsgServiceRequest).String("ssh-userauth").Data()));
  auto accept = tr.ReadPacket(c);
  ASSERT_TRUE(accept) << accept.error().Message();
  EXPECT_EQ((*accept)[0], kMsgServiceAccept);
  auto sig_algs = tr.ServerSigAlgs();
  ASSERT_TRUE(sig_algs);
  EXPECT_NE(std::find(sig_algs->begin(), sig_algs->end(), kKeyEd25519), sig_algs->end());

  auto key = ParsePrivateKey(vdktest::ReadFile(sshd.ClientKeyPath()));
  ASSERT_TRUE(key);
  ASSERT_NO_FATAL_FAILURE(Login(tr, c, sshd.User(), **key));

  // Packets of every length around the cipher's block and a large one, each
  // alone and then all in one write: sshd takes them in (it drops IGNORE
  // messages unread) and still reads what follows.
  std::vector<Bytes> ignores;
  for (size_t n = 1; n <= 33; ++n) ignores.emplace_back(n, uint8_t(n));
  ignores.emplace_back(200000, 7);
  std::vector<ByteView> views;
  for (Bytes& b : ignores) {
    b[0] = kMsgIgnore;
    views.push_back(b);
    ASSERT_TRUE(tr.WritePacket(c, b));
  }
  ASSERT_TRUE(tr.WritePackets(c, views));

  // The re-exchange runs inside the reader's ReadPacket, which goes on to
  // return sshd's answer to the request sent after it (passing over what
  // sshd sends on its own after a login: host keys, debug lines).
  auto reply = std::async(std::launch::async, [&] {
    while (true) {
      auto p = tr.ReadPacket(c);
      if (!p || (*p)[0] == kMsgRequestFailure) return p;
    }
  });
  auto rekey = tr.RequestKeyExchange(c);
  if (!rekey) tr.Close();
  ASSERT_TRUE(rekey) << rekey.error().Message();
  EXPECT_EQ(tr.KeyExchanges(), 2u);
  ASSERT_TRUE(tr.WritePacket(
      c, Writer(kMsgGlobalRequest).String("vdk-test@example.com").Bool(true).Data()));
  auto failure = reply.get();
  ASSERT_TRUE(failure) << failure.error().Message();
  EXPECT_EQ((*failure)[0], kMsgRequestFailure);
  tr.Close();
}

TEST_F(Interop, OurClientCompletesKeyExchangeAndRekeyWithSshd) {
  vdktest::SshdServer::Options opts;
  opts.extra_config = {
      "HostKey " + ecdsa_,
      "HostKey " + rsa_,
      "HostKey " + dsa_,
      "KexAlgorithms +diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
      "MACs +hmac-sha1-96",
      "HostKeyAlgorithms +ssh-rsa,ssh-dss",
      "Ciphers +aes192-ctr",
  };
  vdktest::SshdServer sshd(opts);
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  auto host = ParseAuthorizedKey(sshd.HostPublicKey());
  ASSERT_TRUE(host);

  auto base = [&] {
    ClientConfig cfg;
    cfg.Version = "SSH-2.0-VDK-TEST";
    cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
    return cfg;
  };
  for (const std::string& kex : SupportedKeyExchanges()) {
    SCOPED_TRACE(kex);
    ClientConfig cfg = base();
    cfg.KeyExchanges = {kex};
    // The host key is checked through the callback.
    cfg.HostKeyCallback = [&](const PublicKey& k) {
      return k == host->Key ? errors::Status()
                            : errors::Status(errors::Fail(errors::New("not sshd's key")));
    };
    cfg.HostKeyAlgorithms = {kKeyEd25519};
    ClientSession(sshd, cfg, kex);
    if (HasFatalFailure()) break;
  }
  for (const std::string& cipher : SupportedCiphers()) {
    std::vector<std::string> macs =
        IsAEADCipher(cipher) ? std::vector<std::string>{kMACSHA256} : SupportedMACs();
    for (const std::string& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      ClientConfig cfg = base();
      cfg.Ciphers = {cipher};
      cfg.MACs = {mac};
      ClientSession(sshd, cfg, kKexCurve25519);
      if (HasFatalFailure()) break;
    }
  }
  for (const std::string& hk :
       {std::string(kKeyECDSA256), std::string(kSigRSASHA512), std::string(kSigRSASHA256),
        std::string(kKeyRSA), std::string(kKeyDSA)}) {
    SCOPED_TRACE(hk);
    ClientConfig cfg = base();
    cfg.HostKeyAlgorithms = {hk};
    std::string seen;
    cfg.HostKeyCallback = [&](const PublicKey& k) {
      seen = k.Type();
      return errors::Status();
    };
    ClientSession(sshd, cfg, kKexCurve25519);
    EXPECT_EQ(seen, KeyTypeForAlgorithm(hk));
  }
  if (HasFailure()) ADD_FAILURE() << "sshd log:\n" << sshd.Log();
}

// Runs the real ssh against our server through ProxyCommand with the given
// -o options; returns its verbose output.
std::string RunSsh(const std::vector<std::string>& host_keys, std::vector<std::string> options) {
  std::string proxy = SSH_TEST_PEER;
  for (const auto& k : host_keys) proxy += " " + k;
  process::Command cmd;
  cmd.name = "ssh";
  cmd.args = {"-vv",
              "-F",
              "/dev/null",
              "-o",
              "BatchMode=yes",
              "-o",
              "StrictHostKeyChecking=no",
              "-o",
              "UserKnownHostsFile=/dev/null",
              "-o",
              "GlobalKnownHostsFile=/dev/null",
              "-o",
              "IdentityAgent=none",
              "-o",
              "ProxyCommand=" + proxy};
  for (auto& o : options) cmd.args.insert(cmd.args.end(), {"-o", o});
  cmd.args.insert(cmd.args.end(), {"-l", "nobody", "test-peer", "true"});
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto out = process::Run(c, cmd);
  cancel();
  if (out) return out->err;
  if (auto e = errors::As<process::ExitError>(out.error())) return e->err;
  ADD_FAILURE() << out.error().Message();
  return "";
}

TEST_F(Interop, RealSshCompletesKeyExchangeWithOurServer) {
  std::vector<std::string> keys = {ed25519_, ecdsa_, rsa_, dsa_};
  auto check = [](const std::string& log, const std::vector<std::string>& want) {
    for (const auto& w : want)
      EXPECT_NE(log.find(w), std::string::npos) << "missing \"" << w << "\" in:\n" << log;
    // ssh decrypted our answer to its authentication request.
    EXPECT_NE(log.find("Authentications that can continue: publickey"), std::string::npos) << log;
  };
  for (const std::string& kex : SupportedKeyExchanges()) {
    SCOPED_TRACE(kex);
    std::string log = RunSsh(keys, {"KexAlgorithms=" + kex});
    check(log, {"kex: algorithm: " + kex,
                "Remote protocol version 2.0, remote software version VDK-TEST"});
  }
  for (const std::string& cipher : SupportedCiphers()) {
    std::vector<std::string> macs =
        IsAEADCipher(cipher) ? std::vector<std::string>{kMACSHA256} : SupportedMACs();
    for (const std::string& mac : macs) {
      SCOPED_TRACE(cipher + " " + mac);
      std::string log = RunSsh(keys, {"Ciphers=" + cipher, "MACs=" + mac});
      std::string mac_text = IsAEADCipher(cipher) ? "<implicit>" : mac;
      check(log, {"kex: server->client cipher: " + cipher + " MAC: " + mac_text,
                  "kex: client->server cipher: " + cipher + " MAC: " + mac_text});
    }
  }
  for (const std::string& hk :
       {std::string(kKeyEd25519), std::string(kKeyECDSA256), std::string(kSigRSASHA512),
        std::string(kSigRSASHA256), std::string(kKeyRSA), std::string(kKeyDSA)}) {
    SCOPED_TRACE(hk);
    std::string log = RunSsh(keys, {"HostKeyAlgorithms=" + hk});
    check(log, {"kex: host key algorithm: " + hk});
  }
}

}  // namespace
}  // namespace ssh
