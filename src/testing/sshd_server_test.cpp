#include "testing/sshd_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "testing/files.h"

namespace vdktest {
namespace {

// Runs the real ssh client with args; returns its exit code and output.
process::Output Ssh(std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = "ssh";
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto out = process::Run(c, std::move(cmd));
  cancel();
  if (out) return *out;
  if (auto exit = errors::As<process::ExitError>(out.error())) {
    return {exit->status, exit->out, exit->err};
  }
  ADD_FAILURE() << "running ssh: " << out.error().Message();
  return {};
}

TEST(SshdServerTest, RealSshClientLogsInWithTheTestKeyAndRunsACommand) {
  if (!SshdServer::Available()) {
    GTEST_SKIP() << SshdServer::kSshdPath << " is not installed (Debian package openssh-server)";
  }
  SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  ASSERT_GT(sshd.Port(), 0);

  std::vector<std::string> args = sshd.ClientArgs();
  args.push_back("echo hello");
  process::Output out = Ssh(args);
  EXPECT_TRUE(out.status.Success())
      << out.status.String() << "\nssh: " << out.err << "\nsshd log:\n"
      << sshd.Log();
  EXPECT_EQ(out.out, "hello\n");
}

TEST(SshdServerTest, SessionsReadNoneOfTheUsersStartUpFiles) {
  if (!SshdServer::Available()) {
    GTEST_SKIP() << SshdServer::kSshdPath << " is not installed (Debian package openssh-server)";
  }
  SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  // A command goes through the login shell, which (as bash does when sshd
  // runs it) reads its start-up files from HOME: the server's own, empty.
  std::vector<std::string> args = sshd.ClientArgs();
  args.push_back("echo \"$HOME\"; ls -A \"$HOME\"");
  process::Output out = Ssh(args);
  EXPECT_TRUE(out.status.Success()) << out.status.String() << "\nssh: " << out.err;
  EXPECT_EQ(out.out, sshd.SessionHome().string() + "\n");
}

TEST(SshdServerTest, HostKeyCheckingAndClientKeyAreEnforced) {
  if (!SshdServer::Available()) {
    GTEST_SKIP() << SshdServer::kSshdPath << " is not installed (Debian package openssh-server)";
  }
  SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());

  // A known_hosts file without this server's key: strict checking refuses.
  WriteFile(sshd.KnownHostsPath(), "");
  std::vector<std::string> args = sshd.ClientArgs();
  args.push_back("true");
  process::Output out = Ssh(args);
  EXPECT_EQ(out.status.code, 255);
  EXPECT_THAT(out.err, ::testing::HasSubstr("Host key verification failed"));

  // The right host key but the client key no longer authorized.
  WriteFile(sshd.KnownHostsPath(),
            "[127.0.0.1]:" + std::to_string(sshd.Port()) + " " + sshd.HostPublicKey() + "\n");
  WriteFile(sshd.AuthorizedKeysPath(), "");
  out = Ssh(args);
  EXPECT_EQ(out.status.code, 255);
  EXPECT_THAT(out.err, ::testing::HasSubstr("Permission denied"));
}

TEST(SshdServerTest, ExtraConfigOverridesTheDefaults) {
  if (!SshdServer::Available()) {
    GTEST_SKIP() << SshdServer::kSshdPath << " is not installed (Debian package openssh-server)";
  }
  SshdServer::Options options;
  options.extra_config = {"PubkeyAuthentication no"};
  SshdServer sshd(options);
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  std::vector<std::string> args = sshd.ClientArgs();
  args.push_back("true");
  process::Output out = Ssh(args);
  EXPECT_EQ(out.status.code, 255);
  EXPECT_THAT(out.err, ::testing::HasSubstr("Permission denied"));
}

TEST(SshdServerTest, StartFailureQuotesSshdsOwnReason) {
  if (!SshdServer::Available()) {
    GTEST_SKIP() << SshdServer::kSshdPath << " is not installed (Debian package openssh-server)";
  }
  SshdServer::Options options;
  options.extra_config = {"NoSuchKeyword yes"};
  SshdServer sshd(options);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    sshd.Start();
  }
  EXPECT_EQ(sshd.Port(), 0);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr("NoSuchKeyword"));
}

}  // namespace
}  // namespace vdktest
