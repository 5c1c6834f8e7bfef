// sshkit ssh against a real sshd on loopback: the host-key question on a
// terminal, the recorded line, the command's output and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/pty_program.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vdktest::PtyOptions;
using vdktest::PtyProgram;

class SshCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    vdktest::WriteFile(config_, "Host target\n  HostName 127.0.0.1\n  Port " +
                                    std::to_string(sshd_.Port()) + "\n  User " + sshd_.User() +
                                    "\n  IdentityFile " + sshd_.ClientKeyPath().string() +
                                    "\n  UserKnownHostsFile " + known_hosts_.string() + "\n");
  }

  std::vector<std::string> Args() const {
    return {"ssh", "-F", config_.string(), "target", "--", "sh", "-c", "echo hi there; exit 3"};
  }

  vdktest::SshdServer sshd_;
  vdktest::TempDir dir_;
  fs::path config_ = dir_.Path() / "config";
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
};

TEST_F(SshCommandTest, AsksOnceRecordsTheHostAndRelaysTheCommand) {
  {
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
  EXPECT_TRUE(recorded.starts_with("127.0.0.1,127.0.0.1:" + port + " ssh-ed25519 ")) << recorded;
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1);

  PtyProgram again(SSHKIT_PATH, Args(), PtyOptions().Unset("SSH_AUTH_SOCK"));
  again.Finish();
  EXPECT_EQ(WEXITSTATUS(again.Status()), 3) << again.Output();
  EXPECT_EQ(again.Transcript().find("known_hosts"), std::string::npos) << again.Transcript();
}

TEST_F(SshCommandTest, WithoutATerminalAnUnknownHostFails) {
  PtyProgram p(SSHKIT_PATH, Args(), PtyOptions().WithoutTerminal().Unset("SSH_AUTH_SOCK"));
  p.Finish();
  EXPECT_EQ(WEXITSTATUS(p.Status()), 1);
  EXPECT_NE(p.Output().find("Maximum number of password prompts exceeded"), std::string::npos)
      << p.Output();
  EXPECT_FALSE(fs::exists(known_hosts_));
}

}  // namespace
