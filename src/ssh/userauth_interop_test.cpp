// Our user authentication client against the real sshd on loopback: plain
// keys of several kinds, a CA-signed certificate, security keys held by an
// agent, banners, partial success when sshd asks for two keys, and a
// password and keyboard-interactive (the test sshd checks a password of the
// test's choosing). The real ssh also logs in to our server side with a
// password and keyboard-interactive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "build_paths.h"
#include "process/process.h"
#include "ssh/agent.h"
#include "ssh/openssh_test_util.h"
#include "ssh/sk_test_util.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

namespace fs = std::filesystem;

// The fixture makes fresh keys in a temporary directory for each test. The tests of our client
// then configure an sshd, start it and call Login, which opens a new connection for each attempt,
// completes the transport handshake and runs Authenticate. Authorized keys, certificates and
// server options are all written before Start. One test puts an agent, served on its own thread,
// between the client and its keys. The last test starts no sshd: it runs the ssh program against a
// peer process and judges the outcome by exit status, output and the prompts askpass received.
std::shared_ptr<Stream> Dial(int port) {
  auto s = vdktest_ssh::DialLoopback(port);
  if (!s) ADD_FAILURE() << "connect to port " << port << ": " << errno;
  return s;
}

using vdktest_ssh::Keygen;

// EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
// function that returns one. A parse failure marks the test as failed and yields null.
std::shared_ptr<Signer> LoadKey(const fs::path& path) {
  auto key = ParsePrivateKey(vdktest::ReadFile(path));
  EXPECT_TRUE(key) << path << ": " << (key ? "" : key.error().Message());
  return key ? *key : nullptr;
}

// Holds the directory that SetUp fills and the tests read. A key pair lies under its plain name,
// with the public half beside it as name.pub, which is where ssh-keygen writes it.
class UserauthInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before any key is generated, and gtest then does not run the
    // test body. This holds for the last test too, although it uses no sshd.
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
      // The type serves as file name and key comment as well, so "rsa" yields the files rsa and
      // rsa.pub. A fatal failure inside Keygen returns only from Keygen; the wrapper is what stops
      // SetUp as well.
      ASSERT_NO_FATAL_FAILURE(
          Keygen({"-q", "-t", type, "-N", "", "-C", type, "-f", (dir_.Path() / type).string()}));
    }
    ASSERT_NO_FATAL_FAILURE(Keygen({"-q", "-t", "ed25519", "-N", "", "-f", Path("ca")}));
    // This key is never authorized anywhere, so sshd has to refuse it whenever a test offers it.
    ASSERT_NO_FATAL_FAILURE(Keygen({"-q", "-t", "ed25519", "-N", "", "-f", Path("stranger")}));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any sshd reads it.
    std::ofstream(dir_.Path() / "banner") << "welcome to the test host\n";
  }

  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }

  // Connects to sshd and authenticates with config.
  errors::Result<ClientAuthResult> Login(const vdktest::SshdServer& sshd, ClientAuthConfig config) {
    auto stream = Dial(sshd.Port());
    if (!stream) return errors::Fail(errors::New("no connection"));
    // One deadline covers both the handshake and the authentication, so a server that stops
    // answering fails the test instead of hanging it.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
    ClientConfig cfg;
    // Any host key is accepted, since a default Status means success and these tests are about the
    // user's proof, not the host's.
    cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
    auto t = Transport::NewClient(c, stream, cfg);
    if (!t) return errors::Fail(t.error());
    // Whatever user the caller set is replaced by the account sshd expects. The config was passed
    // by value, so the caller's copy does not change.
    config.User = sshd.User();
    auto r = Authenticate(c, **t, config);
    (*t)->Close();
    return r;
  }

  // gtest builds a new fixture object for each test, so no keys, sockets or logs carry over from
  // one test to the next.
  vdktest::TempDir dir_;
};

TEST_F(UserauthInterop, PlainKeysOfEveryKindLogIn) {
  vdktest::SshdServer sshd;
  {
    // Append mode keeps keys that are already in the file. The enclosing block closes the stream,
    // so the new lines are on disk before sshd starts.
    std::ofstream keys(sshd.AuthorizedKeysPath(), std::ios::app);
    for (const char* type : {"rsa", "ecdsa"}) keys << vdktest::ReadFile(Path(type) + ".pub");
  }
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  // sshd takes no SHA-1 signatures: the RSA key must sign with rsa-sha2.
  for (const std::string type : {"rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    ClientAuthConfig cfg;
    // The stranger comes first, so each login also shows that the client goes on to its next key
    // on the same connection after a refusal.
    cfg.Signers = {LoadKey(Path("stranger")), LoadKey(Path(type))};
    auto r = Login(sshd, cfg);
    ASSERT_TRUE(r) << r.error().Message() << "\nsshd log:\n" << sshd.Log();
    EXPECT_EQ(r->Method, kAuthPublicKey);
  }
  ClientAuthConfig nobody;
  nobody.Signers = {LoadKey(Path("stranger"))};
  nobody.Password = [] { return errors::Result<std::string>("not asked"); };
  // The error's identity matters here: a login that runs out of methods must end in ErrAuthFailed,
  // which errors::Is tells apart from a transport or protocol failure.
  auto refused = Login(sshd, nobody);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrAuthFailed())) << refused.error().Message();
}

TEST_F(UserauthInterop, CertificateAndSecondKeyGivePartialThenFullSuccess) {
  vdktest::SshdServer::Options opts;
  // With "publickey,publickey" sshd wants two successful logins with different keys, so the first
  // one earns only partial success. TrustedUserCAKeys lets it accept a certificate signed by the
  // ca key without an authorized keys entry.
  opts.extra_config = {"TrustedUserCAKeys " + Path("ca") + ".pub",
                       "AuthenticationMethods publickey,publickey", "Banner " + Path("banner")};
  vdktest::SshdServer sshd(opts);
  // The name after -n must be the login name, because sshd looks for the user among the
  // certificate's principals. Validity starts five minutes in the past, so a small clock
  // difference does no harm. ssh-keygen writes the result to ed25519-cert.pub.
  ASSERT_NO_FATAL_FAILURE(Keygen({"-q", "-s", Path("ca"), "-I", "test-user", "-n", sshd.User(),
                                  "-V", "-5m:+1h", Path("ed25519") + ".pub"}));
  ASSERT_NO_FATAL_FAILURE(sshd.Start());

  auto cert = ParseAuthorizedKey(vdktest::ReadFile(Path("ed25519") + "-cert.pub"));
  ASSERT_TRUE(cert) << cert.error().Message();
  // The certificate is paired with the private key it certifies, not with the CA's key, which only
  // signed it.
  auto cert_signer = NewCertSigner(cert->Key, LoadKey(Path("ed25519")));
  ASSERT_TRUE(cert_signer) << cert_signer.error().Message();

  ClientAuthConfig cfg;
  // The certificate is accepted first and gives partial success; publickey is still listed, so the
  // client offers the second key, which completes the login. That is why Methods holds publickey
  // twice.
  cfg.Signers = {*cert_signer, LoadKey(sshd.ClientKeyPath())};
  std::string banner;
  // Text is appended rather than assigned, so a banner delivered twice would show up as doubled
  // text in the comparison below.
  cfg.Banner = [&](const std::string& m, const std::string&) { banner += m; };
  auto r = Login(sshd, cfg);
  ASSERT_TRUE(r) << r.error().Message() << "\nsshd log:\n" << sshd.Log();
  EXPECT_EQ(r->Methods, (std::vector<std::string>{kAuthPublicKey, kAuthPublicKey}));
  EXPECT_EQ(banner, "welcome to the test host\n");
  // The log shows that sshd saw the certificate type, not just the plain key inside it.
  EXPECT_NE(sshd.Log().find("ED25519-CERT"), std::string::npos) << sshd.Log();
}

TEST_F(UserauthInterop, PasswordAndKeyboardInteractiveLogInToSshd) {
  vdktest::SshdServer::Options opts;
  opts.account_password = "correct horse";
  vdktest::SshdServer sshd(opts);
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  auto password = [](std::string pw) {
    ClientAuthConfig cfg;
    // The password is captured by copy because the function is called long after this lambda's
    // parameter is gone.
    cfg.Password = [pw] { return errors::Result<std::string>(pw); };
    return cfg;
  };
  auto r = Login(sshd, password("correct horse"));
  ASSERT_TRUE(r) << r.error().Message() << "\nsshd log:\n" << sshd.Log();
  EXPECT_EQ(r->Method, kAuthPassword);
  auto wrong = Login(sshd, password("battery staple"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrAuthFailed())) << wrong.error().Message();

  // PAM asks through keyboard-interactive: "Password: ", not echoed.
  std::vector<Prompt> asked;
  ClientAuthConfig kbd;
  // Only this callback is set, so a success cannot come from the password method. It gives one
  // answer per prompt, and so none for a round without prompts. Prompts pile up over all rounds,
  // which makes asked[0] the very first one.
  kbd.KeyboardInteractive = [&](const std::string&, const std::string&,
                                const std::vector<Prompt>& prompts) {
    asked.insert(asked.end(), prompts.begin(), prompts.end());
    return errors::Result<std::vector<std::string>>(
        std::vector<std::string>(prompts.size(), "correct horse"));
  };
  r = Login(sshd, kbd);
  ASSERT_TRUE(r) << r.error().Message() << "\nsshd log:\n" << sshd.Log();
  EXPECT_EQ(r->Method, kAuthKeyboardInteractive);
  ASSERT_FALSE(asked.empty());
  EXPECT_FALSE(asked[0].Echo);
  // Leaving out the first letter lets the check match "Password" and "password" alike.
  EXPECT_NE(asked[0].Text.find("assword"), std::string::npos) << asked[0].Text;
}

// Security keys held by an agent (a stand-in authenticator behind our agent
// server): listed by the agent client, offered, and signed by the agent in
// the authenticator's format, which the real sshd checks.
TEST_F(UserauthInterop, SecurityKeysHeldByAnAgentLogIn) {
  auto ed = std::make_shared<vdktest_ssh::FakeSecurityKey>(kKeySKEd25519);
  auto ec = std::make_shared<vdktest_ssh::FakeSecurityKey>(kKeySKECDSA256);
  vdktest::SshdServer sshd;
  {
    std::ofstream keys(sshd.AuthorizedKeysPath(), std::ios::app);
    // Both public keys are authorized, so each agent key can log in on its own in the loop below.
    keys << ed->Public().AuthorizedKey() << "\n" << ec->Public().AuthorizedKey() << "\n";
  }
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  auto keyring = NewSignerKeyring({{ed, "ed token"}, {ec, "ec token"}});
  const std::string sock = Path("agent.sock");
  // The socket is set up before the thread starts, so the client can dial it without waiting for
  // the thread to run.
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The thread gets its own copy of the context through an init capture, but uses fd and keyring
  // by reference, so both have to outlive it.
  std::thread served([&, c = c] {
    (void)ServeAgentSocket(c, *fd, *keyring);
    ::close(*fd);
  });
  auto agent = AgentClient::Dial(sock);
  ASSERT_TRUE(agent) << agent.error().Message();
  auto signers = (*agent)->Signers(ctx::Background());
  ASSERT_TRUE(signers) << signers.error().Message();
  ASSERT_EQ(signers->size(), 2u);
  for (const auto& signer : *signers) {
    SCOPED_TRACE(signer->Public().Type());
    ClientAuthConfig cfg;
    // The stranger signs locally and is refused; the second signer passes the signing request over
    // the socket to the agent.
    cfg.Signers = {LoadKey(Path("stranger")), signer};
    auto r = Login(sshd, cfg);
    ASSERT_TRUE(r) << r.error().Message() << "\nsshd log:\n" << sshd.Log();
    EXPECT_EQ(r->Method, kAuthPublicKey);
  }
  (*agent)->Close();
  // Cancelling comes before the join, which would otherwise wait for a server that nothing has
  // told to stop.
  cancel();
  served.join();
}

// The real ssh logs in to our server (the test peer as its ProxyCommand)
// with answers from an askpass program; the peer prints the methods that
// succeeded.
TEST_F(UserauthInterop, RealSshAnswersPasswordAndKeyboardInteractive) {
  ASSERT_NO_FATAL_FAILURE(Keygen({"-q", "-t", "ed25519", "-N", "", "-f", Path("peer_host")}));
  // The methods string has several uses: it is handed to the peer, it is the expected output on
  // success and the list in ssh's refusal message, and it selects which prompts are checked.
  struct Case {
    std::string methods;
    std::string password;  // what askpass answers to a password prompt
    bool ok;
  };
  for (const Case& tc : {
           Case{"password", "s3cret pass", true},
           Case{"keyboard-interactive", "s3cret pass", true},
           Case{"keyboard-interactive,password", "s3cret pass", true},
           Case{"password", "wrong", false},
           Case{"keyboard-interactive", "wrong", false},
       }) {
    SCOPED_TRACE(tc.methods + " answering " + tc.password);
    // The script receives the prompt as its first argument: one with "Code" gets 4711, one with
    // "assword" gets this case's password, and any other makes it exit with 1. It is rebuilt for
    // each case because the password is written into it.
    vdktest::StubExecutable askpass(dir_.Path() / "askpass",
                                    "case \"$1\" in *Code*) echo 4711 ;; *assword*) echo '" +
                                        tc.password + "' ;; *) exit 1 ;; esac");
    const fs::path peer_log = dir_.Path() / "peer.log";
    // Without this, a failure message could show the log of the case before.
    fs::remove(peer_log);
    process::Command cmd;
    cmd.name = "ssh";
    // The options cut ssh off from the user's own configuration, agent and keys. The host key is
    // accepted unseen, since a question about it would go to askpass. A single password prompt
    // makes a wrong answer final at once.
    cmd.args = {"-n",
                "-v",
                "-F",
                "/dev/null",
                "-o",
                "StrictHostKeyChecking=no",
                "-o",
                "UserKnownHostsFile=/dev/null",
                "-o",
                "IdentityAgent=none",
                "-o",
                "PubkeyAuthentication=no",
                "-o",
                "NumberOfPasswordPrompts=1",
                "-o",
                std::string("ProxyCommand=") + SSH_TEST_PEER + " --login 's3cret pass' " +
                    tc.methods + " " + Path("peer_host"),
                "-l",
                "nobody",
                "test-peer",
                "true"};
    cmd.SetEnv("SSH_ASKPASS", askpass.Path().string());
    // With "force", ssh uses askpass even when the test is run from a terminal.
    cmd.SetEnv("SSH_ASKPASS_REQUIRE", "force");
    cmd.SetEnv("SSH_TEST_PEER_LOG", peer_log.string());
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
    auto out = process::Run(c, cmd);
    // ssh's standard error (its -v lines and the peer's own) and the
    // peer's log, for a failure's message.
    auto said = [&] {
      // When ssh exits with an error there is no output value, so its standard error is taken from
      // the ExitError. Other failures leave the text empty.
      std::string err = out ? out->err : "";
      if (!out) {
        if (auto e = errors::As<process::ExitError>(out.error())) err = e->err;
      }
      return "\nssh's standard error:\n" + err + "\npeer log:\n" +
             (fs::exists(peer_log) ? vdktest::ReadFile(peer_log) : "(none)");
    };
    if (tc.ok) {
      ASSERT_TRUE(out) << out.error().Message() << said();
      EXPECT_EQ(out->out, tc.methods + "\n") << said();
    } else {
      ASSERT_FALSE(out);
      auto e = errors::As<process::ExitError>(out.error());
      ASSERT_TRUE(e) << out.error().Message();
      // The refused cases name one method each, so ssh's closing message lists exactly that, as in
      // "Permission denied (password)".
      EXPECT_NE(e->err.find("Permission denied (" + tc.methods + ")"), std::string::npos) << said();
    }
    // Every prompt reached askpass with our text.
    std::string prompts;
    // A bar ends each prompt, so the joined text shows order and boundaries; a call without an
    // argument appears as "?|".
    for (const auto& call : askpass.Calls()) prompts += call.size() > 1 ? call[1] + "|" : "?|";
    if (tc.methods.starts_with("keyboard-interactive")) {
      // The user and host in parentheses are put there by ssh; the rest is the peer's text.
      // Matching both prompts as one string also proves that they came in this order with nothing
      // between.
      EXPECT_NE(prompts.find("(nobody@test-peer) Code: |(nobody@test-peer) Password: |"),
                std::string::npos)
          << prompts;
    }
    // Testing the start and the end of the string makes the combined case go through both checks.
    if (tc.methods.ends_with("password")) {
      EXPECT_NE(prompts.find("nobody@test-peer's password: |"), std::string::npos) << prompts;
    }
  }
}

}  // namespace
}  // namespace ssh
