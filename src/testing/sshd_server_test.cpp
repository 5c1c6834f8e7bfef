#include "testing/sshd_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// Another server holds the port sshd is given (as when two tests draw the
// same free port): its banner must not pass for sshd's, or the test would
// talk to a server with another host key.
TEST(SshdServerTest, APortAnotherServerHoldsIsLeftForAFreeOne) {
  if (!SshdServer::Available()) GTEST_SKIP() << "no sshd";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);
  std::thread impostor([fd] {
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // shut down
      const char banner[] = "SSH-2.0-Impostor\r\n";
      (void)::send(c, banner, sizeof banner - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  {
    SshdServer::Options options;
    options.first_port = taken;
    SshdServer sshd(options);
    sshd.Start();
    EXPECT_NE(sshd.Port(), 0);
    EXPECT_NE(sshd.Port(), taken);
  }
  ::shutdown(fd, SHUT_RDWR);
  impostor.join();
  ::close(fd);
}

}  // namespace
}  // namespace vdktest
