// sshkit ssh and sshkit forward through a chain of three real sshd servers:
// direct, then a channel of the first, then nc on the second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "build_paths.h"
#include "process/process.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    std::string kh;
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(s_[i].Start());
      kh += "hop" + std::to_string(i + 1) + " " + s_[i].HostPublicKey() + "\n";
    }
    vdktest::WriteFile(dir_.Path() / "known_hosts", kh);
  }

  // h1 direct, h2 through h1 by method2, h3 through h2 by method3.
  std::string Config(const std::string& method2, const std::string& method3) const {
    std::string text;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1);
      text += "Host h" + n + "\n  HostName 127.0.0.1\n  Port " + std::to_string(s_[i].Port()) +
              "\n  User " + s_[i].User() + "\n  IdentityFile " + s_[i].ClientKeyPath().string() +
              "\n  UserKnownHostsFile " + (dir_.Path() / "known_hosts").string() +
              "\n  HostKeyAlias hop" + n + "\n";
    }
    text += "Host h2\n  ProxyCommand {\"host\":\"h1\",\"port_forward_method\":\"" + method2 +
            "\"}\nHost h3\n  ProxyCommand {\"host\":\"h2\",\"port_forward_method\":\"" + method3 +
            "\"}\n";
    return text;
  }

  std::string WriteConfig(const std::string& text) {
    const fs::path p = dir_.Path() / "config";
    vdktest::WriteFile(p, text);
    return p.string();
  }

  process::Command Sshkit(std::vector<std::string> args) const {
    process::Command cmd;
    cmd.name = SSHKIT_PATH;
    cmd.args = std::move(args);
    cmd.UnsetEnv("SSH_AUTH_SOCK");
    return cmd;
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(90)).first;
  vdktest::SshdServer s_[3];
  vdktest::TempDir dir_;
};

TEST_F(ChainTest, SshRunsThroughTheChainAndRefusesBadChains) {
  struct Case {
    std::string name, config, alias;
    int code;
    std::string out, err;
  };
  const std::string cycle =
      "Host a\n  ProxyCommand {\"host\":\"b\"}\nHost b\n  ProxyCommand {\"host\":\"a\"}\n";
  for (const auto& tc : std::vector<Case>{
           {"direct, native, netcat", Config("native", "nc"), "h3", 0, "ok\n", ""},
           {"cycle", cycle, "a", 1, "", "hop chain longer than 32 hops"},
           {"unknown method", Config("native", "NC"), "h3", 1, "",
            "invalid port forward method: NC"},
       }) {
    SCOPED_TRACE(tc.name);
    auto cmd = Sshkit({"ssh", "-F", WriteConfig(tc.config), tc.alias, "--", "echo", "ok"});
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto out = process::Run(c_, std::move(cmd));
    const process::ExitStatus status =
        out ? out->status : errors::As<process::ExitError>(out.error())->status;
    const std::string stdout_text =
        out ? out->out : errors::As<process::ExitError>(out.error())->out;
    const std::string stderr_text =
        out ? out->err : errors::As<process::ExitError>(out.error())->err;
    EXPECT_EQ(status.code, tc.code) << stderr_text;
    EXPECT_EQ(stdout_text, tc.out);
    EXPECT_NE(stderr_text.find(tc.err), std::string::npos) << stderr_text;
  }
}

TEST_F(ChainTest, ForwardServesUntilSigterm) {
  vdktest::EchoServer echo;
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  auto cmd = Sshkit({"forward", "-F", WriteConfig(Config("native", "nc")), "h3", echo.Address()});
  cmd.stdout_sink = process::Sink::Fd(pipefd[1]);
  cmd.stderr_sink = process::Sink::Capture();
  auto p = process::Start(c_, std::move(cmd));
  ::close(pipefd[1]);
  ASSERT_TRUE(p);
  std::string line;
  char ch;
  while (::read(pipefd[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(pipefd[0]);
  ASSERT_TRUE(line.starts_with("127.0.0.1:")) << line;

  for (const std::string text : {"one", "two"}) {
    int fd = vdktest::ConnectTCP(line);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vdktest::EchoRoundTrip(fd, text), text);
    ::close(fd);
  }
  // The first connection took the channel opened at set-up.
  EXPECT_EQ(echo.Accepted(), 2);

  ASSERT_TRUE(p->Signal(SIGTERM));
  auto out = p->Wait();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->status.code, 0);
  // Its listener went with it; a connection to the port now could reach
  // whoever took the port since, so it tells nothing.
}

TEST_F(ChainTest, ForwardToARefusingDestinationListensNowhere) {
  vdktest::RefusingPort refusing;
  auto cmd = Sshkit({"forward", "-F", WriteConfig(Config("native", "nc")), "h3",
                     "127.0.0.1:" + std::to_string(refusing.Port())});
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto out = process::Run(c_, std::move(cmd));
  ASSERT_FALSE(out);
  auto exit = errors::As<process::ExitError>(out.error());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status.code, 1);
  EXPECT_EQ(exit->out, "");
  EXPECT_NE(exit->err.find("channel open failed"), std::string::npos) << exit->err;
}

}  // namespace
