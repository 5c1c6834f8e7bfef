// Client trust forwarding end to end: the real ssh through `sshkit bridge`
// to a real sshd whose sessions see a private /run, where the real vdk
// finds the bridge's account and its tokens through VDK_AUTH_SOCK.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_paths.h"
#include "process/process.h"
#include "testing/await_ready.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/pty_program.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTokenPath[] = "/v1/client_trust_forward_token";
// The team in this path must match the one in the --account argument of SshArgs.
constexpr char kServersPath[] = "/v1/teams/acme/servers";

// The name goes into the socket directory and into the paths the tests expect. It is empty when
// the user has no passwd entry.
std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// code stays -1 when the program gave no exit status, so a failed start cannot pass for success.
struct Ran {
  int code = -1;
  std::string out, err;
};

class TrustForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is started, so a skipped test leaves the server's port at 0, which
    // TearDown looks at.
    if (!vdktest::SshdServer::Available() || ::geteuid() != 0 || !fs::exists("/usr/bin/unshare"))
      GTEST_SKIP() << "needs sshd, root and unshare";
    // The expiry lies far ahead, so a cached token stays valid for the whole test and a second
    // request would mean that the cache was missed.
    service_.On("POST", kTokenPath,
                {{200, R"({"bearer_token":"fwd-token","expires_at":"2099-01-01T00:00:00Z"})"}});
    service_.OnPath(kServersPath, {{200, R"({"list":[]})"}});
    ASSERT_NO_FATAL_FAILURE(service_.Start());
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    // vdk of both sides trusts the service's CA through SSL_CERT_FILE.
    for (const fs::path& home : {bridge_home_.Path(), remote_home_.Path(), other_home_.Path()})
      WriteConf(home, "");
    // Written after the server has started, because its port goes into the text. This is the
    // configuration the bridge reads through -F.
    vdktest::WriteFile(work_.Path() / "hops",
                       "Host target\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd_.Port()) +
                           "\n  User " + sshd_.User() + "\n  IdentityFile " +
                           sshd_.ClientKeyPath().string() + "\n  UserKnownHostsFile " +
                           sshd_.KnownHostsPath().string() + "\n",
                       0600);
  }
  void TearDown() override {
    if (HasFailure() && sshd_.Port() != 0) ADD_FAILURE() << "sshd log:\n" << sshd_.Log();
  }

  // An empty trust leaves the whole section out, so the program's default applies; "ask" writes
  // enable = "ask". A later call for the same home replaces the file.
  static void WriteConf(const fs::path& home, const std::string& trust) {
    std::string conf = "section network {\n  tls_use_bundled_cas = false\n}\n";
    if (!trust.empty()) conf += "section forward_client_trust {\n  enable = \"" + trust + "\"\n}\n";
    const fs::path data = home / "Library" / "Application Support" / "Vardeko";
    fs::create_directories(data);
    vdktest::WriteFile(data / "vdk.conf", conf, 0600);
  }

  // The ssh arguments through the bridge with trust, running remote.
  std::vector<std::string> SshArgs(const std::string& remote, const std::string& trust,
                                   const std::vector<std::string>& bridge_env) const {
    // ssh hands ProxyCommand to a shell as one string, and nothing is quoted here, so the parts
    // must hold no spaces or shell characters. Going through env sets the extra variables for the
    // bridge alone and not for ssh.
    std::string proxy = "env";
    for (const std::string& e : bridge_env) proxy += " " + e;
    proxy += std::string(" ") + SSHKIT_PATH + " bridge -F " + (work_.Path() / "hops").string() +
             " --trust " + trust + " --account t1,acme,ann," + service_.Instance() +
             ",bridge-token target";
    // With /dev/null as its known_hosts file this ssh remembers no host key, so one run cannot
    // influence the next.
    return {"-F",
            "/dev/null",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "ProxyCommand=" + proxy,
            sshd_.User() + "@target",
            remote};
  }
  // The real ssh through the bridge (in the bridge's HOME, with
  // bridge_env added), running the remote command.
  Ran Ssh(const std::string& remote, const std::string& trust = "always",
          const std::vector<std::string>& bridge_env = {}) {
    process::Command cmd;
    // A session of its own: nobody can answer at a terminal.
    cmd.name = "/usr/bin/setsid";
    // --wait makes setsid stay until ssh ends and pass on its exit code. Without it the code could
    // be that of setsid itself.
    cmd.args = {"--wait", "/usr/bin/ssh", "-o", "BatchMode=yes"};
    for (std::string& a : SshArgs(remote, trust, bridge_env)) cmd.args.push_back(std::move(a));
    cmd.env = {"HOME=" + bridge_home_.Path().string(), "PATH=/usr/bin:/bin",
               "SSL_CERT_FILE=" + service_.CACertFile().string()};
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto out = process::Run(ctx::WithTimeout(ctx::Background(), 120s).first, cmd);
    Ran r;
    // Run gives a non-zero exit as an error that still carries the code and the output. Both cases
    // are put into one shape so that tests can check either outcome.
    if (out) {
      r = {out->status.code, out->out, out->err};
    } else if (auto failed = errors::As<process::ExitError>(out.error())) {
      r = {failed->status.code, failed->out, failed->err};
    } else {
      r.err = out.error().Message();
    }
    return r;
  }
  // The remote command running the real vdk in home with args.
  std::string RemoteVdk(const fs::path& home, const std::string& args) const {
    // The variables stand in the remote command line itself, so the remote shell sets them for vdk
    // whatever the server accepts from the client.
    return "HOME=" + home.string() + " SSL_CERT_FILE=" + service_.CACertFile().string() + " " +
           VDK_BINARY + " " + args;
  }
  // Counts from the start of the service, so the number adds up over all ssh runs of one test.
  size_t TokenRequests() const { return service_.Count(std::string("POST ") + kTokenPath); }

  vdktest::FakeService service_;
  // Must be declared before sshd_: members are initialised in order of declaration, and sshd_'s
  // options use this name.
  std::string user_ = UserName();
  // sshd drops variables sent by the client unless AcceptEnv names them. The debug level is needed
  // for the test that searches the log for forwarding requests.
  vdktest::SshdServer sshd_{vdktest::SshdServer::Options{
      .extra_config = {"AcceptEnv VDK_AUTH_SOCK", "LogLevel DEBUG1"},
      .private_run_dirs = {"/run/vdkd/client_trust_forwarding/" + user_}}};
  vdktest::TempDir work_, bridge_home_, remote_home_, other_home_;
};

TEST_F(TrustForwarding, TheRemoteVdkActsAsTheBridgesAccount) {
  // The variable is expanded by the remote shell, so the echo shows what the session on the server
  // was given.
  Ran teams =
      Ssh("echo SOCK=$VDK_AUTH_SOCK; " + RemoteVdk(remote_home_.Path(), "list-teams -o json"));
  ASSERT_EQ(teams.code, 0) << teams.out << teams.err;
  std::smatch m;
  // /var/run is usually a link to /run, so this is the directory made private in the server's
  // options, spelled another way. The file name is 36 letters and differs from run to run.
  ASSERT_TRUE(std::regex_search(
      teams.out, m,
      std::regex("SOCK=/var/run/vdkd/client_trust_forwarding/" + user_ + "/[A-Za-z]{36}\\.sock\n")))
      << teams.out;
  EXPECT_NE(teams.out.find("\"t1\""), std::string::npos) << teams.out;
  EXPECT_NE(teams.out.find("acme"), std::string::npos) << teams.out;

  Ran servers = Ssh(RemoteVdk(remote_home_.Path(), "list-servers"));
  ASSERT_EQ(servers.code, 0) << servers.out << servers.err;
  // One token request covers both ssh runs so far, though each run started a bridge of its own.
  ASSERT_EQ(TokenRequests(), 1u);
  // Follows the exchange of tokens: the bridge's own token buys the forwarded one, and the remote
  // vdk shows only the forwarded one to the service. via is empty because this bridge has no
  // socket above it.
  for (const vdktest::Seen& s : service_.Requests()) {
    if (s.path == kTokenPath) {
      EXPECT_EQ(s.Authorization(), "Bearer bridge-token");
      EXPECT_EQ(s.body, R"({"target":"127.0.0.1","via":[]})");
    }
    if (s.path == kServersPath) {
      EXPECT_EQ(s.Authorization(), "Bearer fwd-token");
    }
  }
  EXPECT_EQ(service_.Count(std::string("GET ") + kServersPath), 1u);

  // Another remote HOME has no cache of its own: the bridge's answers.
  Ran again = Ssh(RemoteVdk(other_home_.Path(), "list-servers"));
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  // The remote home is new and so is the bridge process, so the token must have come from the
  // cache in the bridge's home. The server list is asked for again, which raises its count to 2.
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(service_.Count(std::string("GET ") + kServersPath), 2u);

  // The bridge's cache: 0600 files in 0700 buckets, no token in clear.
  const fs::path cache =
      bridge_home_.Path() / "Library" / "Application Support" / "Vardeko" / "ctf_server_cache";
  // Counted so that an empty cache cannot pass: without a file the checks inside the loop would
  // never run.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(cache)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    if (e.is_directory()) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
      continue;
    }
    ++files;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    EXPECT_EQ(vdktest::ReadFile(e.path()).find("fwd-token"), std::string::npos);
  }
  EXPECT_EQ(files, 1u);
}

// The command line says "always" in both rounds, so this also shows that the configuration file
// can hold forwarding back. "ask" ends the same way because setsid leaves no terminal to answer
// at. The login itself must still succeed.
TEST_F(TrustForwarding, NeverAndUnansweredAskForwardNothing) {
  for (const char* setting : {"never", "ask"}) {
    SCOPED_TRACE(setting);
    WriteConf(bridge_home_.Path(), setting);
    Ran r = Ssh("echo SOCK=$VDK_AUTH_SOCK");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "SOCK=\n");
  }
  // An unset variable alone would not prove that nothing was requested, so the server's log is
  // searched as well.
  EXPECT_EQ(sshd_.Log().find("streamlocal-forward"), std::string::npos) << sshd_.Log();
}

TEST_F(TrustForwarding, AskAnsweredYesAtATerminalForwards) {
  WriteConf(bridge_home_.Path(), "ask");
  // Runs ssh on a pseudo-terminal, without the setsid and BatchMode of Ssh, so that the question
  // can be shown and answered.
  vdktest::PtyProgram ssh("/usr/bin/ssh", SshArgs("echo SOCK=$VDK_AUTH_SOCK", "always", {}),
                          vdktest::PtyOptions()
                              .Set("HOME=" + bridge_home_.Path().string())
                              .Set("SSL_CERT_FILE=" + service_.CACertFile().string()));
  // The answer is typed only after the prompt has appeared.
  ASSERT_TRUE(ssh.WaitFor("Allow programs on 127.0.0.1 to act as you (client trust forwarding)"))
      << ssh.Transcript() << ssh.Output();
  ssh.Type("y\n");
  ASSERT_TRUE(ssh.Wait(60s)) << ssh.Transcript() << ssh.Output();
  // The pattern has no line feed at its end, unlike the one in the first test, since a terminal
  // usually turns it into carriage return and line feed.
  EXPECT_TRUE(std::regex_search(
      ssh.Output(),
      std::regex("SOCK=/var/run/vdkd/client_trust_forwarding/" + user_ + "/[A-Za-z]{36}\\.sock")))
      << ssh.Output() << ssh.Transcript();
}

// Puts a small Python peer where a bridge further up would be, and gives the bridge that socket in
// its environment. The token must then come from the peer and not from the service.
TEST_F(TrustForwarding, ABridgeUnderForwardedTrustAsksItsOwnSocket) {
  const fs::path peer_log = work_.Path() / "peer.log";
  const fs::path up = work_.Path() / "up.sock";
  process::Command peer;
  peer.name = "/usr/bin/python3";
  peer.args = {
      VDK_CTF_PYTHON_PEER, up.string(),
      R"({"token":"from-above","expires_at":4102444800,"log":")" + peer_log.string() + R"("})"};
  auto [pc, stop_peer] = ctx::WithCancel(ctx::Background());
  auto started = process::Start(pc, peer);
  ASSERT_TRUE(started) << started.error().Message();
  std::optional<process::Process> p(std::move(*started));
  // The bridge is started only once the peer listens, or it could find no socket to ask.
  ASSERT_EQ(vdktest::AwaitListeningOrExit(p, up, std::chrono::seconds(60)), "");

  Ran r = Ssh(RemoteVdk(remote_home_.Path(), "list-servers"), "always",
              {"VDK_AUTH_SOCK=" + up.string()});
  stop_peer();
  (void)p->Wait();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The peer was stopped and waited for above, so its log is complete when it is read. No token
  // request at the service means that the bridge did not fall back on its own account.
  EXPECT_EQ(TokenRequests(), 0u);
  // The token request carried via ["127.0.0.1"].
  const std::string calls = vdktest::ReadFile(peer_log);
  EXPECT_NE(calls.find("RequestTrustForwardToken 0a093132372e302e302e31"), std::string::npos)
      << calls;
}

}  // namespace
