// sshkit ssh against a real sshd on loopback: the host-key question on a
// terminal, the recorded line, the command's output and exit status, its
// input sent with --upload, and the block's HashKnownHosts, StrictHostKeyChecking and ForwardAgent as the
// command reads them from its ssh_config file.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_paths.h"
#include "testing/files.h"
#include "testing/pty_program.h"
#include "testing/run_tool.h"
#include "testing/sshd_server.h"
#include "testing/sshkit/sshkit_test_util.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vdktest::PtyOptions;
using vdktest::PtyProgram;

// Gives each test its own sshd, configuration and known_hosts path. The known_hosts file does not
// exist until a test writes it or the client records a host, which is what lets tests check that
// nothing was recorded.
class SshCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    // A fatal failure inside Start returns only from Start; the macro stops SetUp as well, before
    // a port is used that may not be there.
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    Configure("");
  }

  // The alias "target" for the server, with extra lines in its block.
  void Configure(const std::string& extra) {
    // The file is written whole each time, so a later call replaces the earlier extra lines. Those
    // lines land inside the Host block and need their own line breaks.
    vdktest::WriteFile(config_, "Host target\n  HostName 127.0.0.1\n  Port " +
                                    std::to_string(sshd_.Port()) + "\n  User " + sshd_.User() +
                                    "\n  IdentityFile " + sshd_.ClientKeyPath().string() +
                                    "\n  UserKnownHostsFile " + known_hosts_.string() + "\n" +
                                    extra);
  }

  // The server's key recorded as known.
  void KnowTheHost() {
    // The cut at the second space keeps the key type and the key and drops a trailing comment;
    // without a comment the whole line stays. The name is the bare address without sshd's port,
    // and the tests using it count on the client accepting that.
    const auto& k = sshd_.HostPublicKey();
    vdktest::WriteFile(known_hosts_,
                       "127.0.0.1 " + k.substr(0, k.find(' ', k.find(' ') + 1)) + "\n");
  }

  // Exit code 3 can be mistaken neither for success nor for the harness's own failure code 1. The
  // quoted script also shows that its spaces and semicolon survive the trip.
  std::vector<std::string> Args() const {
    return {"ssh", "-F", config_.string(), "target", "--", "sh", "-c", "echo hi there; exit 3"};
  }

  vdktest::SshdServer sshd_;
  vdktest::TempDir dir_;
  // Both paths are built from dir_, so they have to stay declared after it.
  fs::path config_ = dir_.Path() / "config";
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
};

TEST_F(SshCommandTest, AsksOnceRecordsTheHostAndRelaysTheCommand) {
  {
    // Without an agent in the environment the login rests on the block's IdentityFile, whatever
    // agent the person running the tests has.
    PtyProgram p(SSHKIT_PATH, Args(), PtyOptions().Unset("SSH_AUTH_SOCK"));
    ASSERT_TRUE(p.WaitFor("Add to known_hosts?: ")) << p.Transcript() << p.Output();
    p.Type("yes\n");
    p.Finish();
    EXPECT_TRUE(WIFEXITED(p.Status()));
    EXPECT_EQ(WEXITSTATUS(p.Status()), 3) << p.Output();
    EXPECT_EQ(p.Output(), "hi there\n");
  }
  const std::string port = std::to_string(sshd_.Port());
  const std::string recorded = vdktest::ReadFile(known_hosts_);
  // OpenSSH writes a host on a port other than 22 as "[address]:port", and the recorded line has
  // to follow that form.
  EXPECT_TRUE(recorded.starts_with("[127.0.0.1]:" + port + " ssh-ed25519 ")) << recorded;
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1);

  // Nothing is typed in this run: it can end with 3 only if the recorded line was found and
  // matched.
  PtyProgram again(SSHKIT_PATH, Args(), PtyOptions().Unset("SSH_AUTH_SOCK"));
  again.Finish();
  EXPECT_EQ(WEXITSTATUS(again.Status()), 3) << again.Output();
  EXPECT_EQ(again.Transcript().find("known_hosts"), std::string::npos) << again.Transcript();
}

// With nobody to ask, the unknown key is not accepted by default: the command fails and
// known_hosts is not even created.
TEST_F(SshCommandTest, WithoutATerminalAnUnknownHostFails) {
  PtyProgram p(SSHKIT_PATH, Args(), PtyOptions().WithoutTerminal().Unset("SSH_AUTH_SOCK"));
  p.Finish();
  EXPECT_EQ(WEXITSTATUS(p.Status()), 1);
  EXPECT_NE(p.Output().find("Maximum number of password prompts exceeded"), std::string::npos)
      << p.Output();
  EXPECT_FALSE(fs::exists(known_hosts_));
}

TEST_F(SshCommandTest, HashKnownHostsRecordsHashedNamesThatSshKeygenFinds) {
  Configure("  HashKnownHosts yes\n");
  // The first run records the host; the second has to recognise it from the hashed name without
  // asking.
  for (int run = 0; run < 2; ++run) {
    PtyProgram p(SSHKIT_PATH, Args(), PtyOptions().Unset("SSH_AUTH_SOCK"));
    if (run == 0) {
      ASSERT_TRUE(p.WaitFor("Add to known_hosts?: ")) << p.Transcript() << p.Output();
      p.Type("yes\n");
    }
    p.Finish();
    EXPECT_EQ(WEXITSTATUS(p.Status()), 3) << p.Output();
    EXPECT_EQ(p.Output(), "hi there\n");
    if (run == 1) {
      EXPECT_EQ(p.Transcript().find("known_hosts"), std::string::npos) << p.Transcript();
    }
  }
  const std::string recorded = vdktest::ReadFile(known_hosts_);
  // The address must not remain readable anywhere in the file, or hashing it would be pointless.
  EXPECT_EQ(recorded.find("127.0.0.1"), std::string::npos) << recorded;
  std::istringstream lines(recorded);
  int hashed = 0;
  // The counter goes up once per line, so it ends as the number of lines, each of which must carry
  // "|1|", OpenSSH's mark for a hashed name.
  for (std::string line; std::getline(lines, line); ++hashed) {
    EXPECT_TRUE(line.starts_with("|1|")) << line;
  }
  // The host was dialled by its address: one name, as OpenSSH spells it.
  EXPECT_EQ(hashed, 1);
  // A hash cannot be read back, so ssh-keygen is given the name to look up. A match shows that the
  // client hashed exactly the spelling OpenSSH uses, brackets and port included.
  const std::string found =
      vdktest::RunTool({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(sshd_.Port()), "-f",
                        known_hosts_.string()});
  EXPECT_NE(found.find("|1|"), std::string::npos) << found;
}

TEST_F(SshCommandTest, StrictHostKeyCheckingRefusesAnUnknownHostWithoutAsking) {
  Configure("  StrictHostKeyChecking yes\n");
  PtyProgram p(SSHKIT_PATH, Args(), PtyOptions().Unset("SSH_AUTH_SOCK"));
  p.Finish();
  EXPECT_EQ(WEXITSTATUS(p.Status()), 1);
  // The explanation goes to the terminal, while the error that ends the command goes to the
  // program's output, checked further down.
  EXPECT_NE(
      p.Transcript().find(
          "No ssh-ed25519 host key is known for 127.0.0.1 and strict host key checking is on."),
      std::string::npos)
      << p.Transcript();
  EXPECT_EQ(p.Transcript().find("Add to known_hosts?"), std::string::npos) << p.Transcript();
  EXPECT_NE(p.Output().find("host key rejected"), std::string::npos) << p.Output();
  EXPECT_FALSE(fs::exists(known_hosts_));
}

TEST_F(SshCommandTest, ForwardAgentLetsTheRemoteCommandUseTheLocalAgent) {
  // ssh-add is needed on both sides of the connection: here to load the key, and as the remote
  // command that lists it.
  for (const char* tool : {"/usr/bin/ssh-add", "/usr/bin/ssh-agent"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " not installed";
  }
  // The host has to be known beforehand, as nobody answers a question in the runs below.
  KnowTheHost();
  const fs::path sock = dir_.Path() / "agent.sock";
  // With -D the agent stays in the foreground, so the process held here is the agent itself; -a
  // puts its socket at a path known in advance.
  sshkit_test::Background agent("ssh-agent", {"-D", "-a", sock});
  // An empty string means the socket accepts connections; ssh-add would fail if it ran earlier.
  ASSERT_EQ(agent.AwaitListening(sock), "");
  ASSERT_EQ(sshkit_test::RunWith("ssh-add", {sshd_.ClientKeyPath()}, sock).code, 0);
  const std::string fingerprint =
      vdktest::RunTool({"ssh-keygen", "-l", "-f", sshd_.ClientKeyPath().string() + ".pub"});
  // "SHA256:" is 7 characters and the unpadded base64 of a 32-byte digest is 43, which makes the
  // 50 taken here.
  const std::string sha256 = fingerprint.substr(fingerprint.find("SHA256:"), 50);

  struct Case {
    const char* forward;
    int code;  // ssh-add -l: 0 listed, 2 no agent to ask
  };
  // The local agent's socket is passed in both runs, so the ForwardAgent line alone decides
  // whether the remote ssh-add finds an agent.
  for (const Case& tc : {Case{"yes", 0}, Case{"no", 2}}) {
    SCOPED_TRACE(tc.forward);
    Configure(std::string("  ForwardAgent ") + tc.forward + "\n");
    auto o = sshkit_test::RunWith(SSHKIT_PATH,
                                  {"ssh", "-F", config_, "target", "--", "ssh-add", "-l"}, sock);
    EXPECT_EQ(o.code, tc.code) << o.out << o.err;
    // The key has to be listed exactly when ssh-add succeeds, which shows that the agent reached
    // is the one started above.
    EXPECT_EQ(o.out.find(sha256) != std::string::npos, tc.code == 0) << o.out;
  }
}

// --upload: the remote command reads that many bytes and then the end of its
// input (wc counts them and exits); a count that is no number fails before
// dialling.
TEST_F(SshCommandTest, UploadSendsTheCommandItsInputAndItsEnd) {
  KnowTheHost();
  auto run = [&](const std::string& bytes) {
    // --upload stands directly after the -F pair because the command reads its options in that
    // order.
    auto cmd = sshkit_test::Command(
        {"ssh", "-F", config_.string(), "--upload", bytes, "target", "--", "wc", "-c"});
    cmd.UnsetEnv("SSH_AUTH_SOCK");
    return sshkit_test::Finish(process::Run(ctx::Background(), std::move(cmd)));
  };
  // Several packets, and more than the first window adjust's worth.
  auto ok = run("3000000");
  // The count wc prints proves that all bytes arrived, and its exit proves that the end of input
  // did too.
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "3000000\n");
  auto bad = run("lots");
  // The code is the harness's own failure, as the count is parsed before any connection is made.
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("--upload needs a number of bytes, not lots"), std::string::npos)
      << bad.err;
}

}  // namespace
