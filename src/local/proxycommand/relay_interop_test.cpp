// Both channel relay forms between the real ssh and the real sshd (the
// relay test program as ssh's ProxyCommand): a command's output, standard
// error and exit status, EOF reaching cat, a shell on a pty, and scp; the
// bridge agent answering ssh-add on the target.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "build_paths.h"
#include "process/process.h"
#include "ssh/sshd_relay_test_util.h"
#include "testing/files.h"

namespace local::proxycommand {
namespace {

class RelayForms : public vdktest_ssh::SshdRelayTest<::testing::TestWithParam<std::string>> {
 protected:
  errors::Result<process::Output> Run(const std::string& program, std::vector<std::string> args,
                                      const std::string& stdin_text = "",
                                      const std::string& agent_sock = "") {
    return RunThroughRelay(PROXYCOMMAND_TEST_RELAY, {GetParam()}, program, std::move(args),
                           stdin_text, agent_sock);
  }
};

TEST_P(RelayForms, ExecPtyAndScpRunThrough) {
  auto r = Run("ssh", {"relayed", "echo out; echo err >&2; exit 5"});
  ASSERT_FALSE(r);
  auto e = errors::As<process::ExitError>(r.error());
  ASSERT_TRUE(e) << r.error().Message();
  EXPECT_EQ(e->status.code, 5);
  EXPECT_EQ(e->out, "out\n");
  EXPECT_NE(e->err.find("err"), std::string::npos) << e->err;

  // cat ends only when the EOF of its input arrives.
  auto cat = Run("ssh", {"relayed", "cat"}, "through cat\n");
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(cat->out, "through cat\n");

  auto pty = Run("ssh", {"-tt", "relayed", "tty; stty size"});
  ASSERT_TRUE(pty) << pty.error().Message();
  EXPECT_NE(pty->out.find("/dev/pts/"), std::string::npos) << pty->out;

  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i % 23);
  std::ofstream(dir_.Path() / "up.bin") << big;
  auto scp = Run("scp", {(dir_.Path() / "up.bin").string(),
                         "relayed:" + (dir_.Path() / "there.bin").string()});
  ASSERT_TRUE(scp) << scp.error().Message();
  EXPECT_EQ(vdktest::ReadFile(dir_.Path() / "there.bin"), big);
}

// sshd's agent channels reach the relay's bridge agent, which lists its one
// key; repeated, since a lost wake-up in the connection once hung this.
TEST_P(RelayForms, BridgeAgentAnswersSshAddOnTheTarget) {
  // ssh asks for forwarding only with an agent of its own (empty here).
  const std::string sock = (dir_.Path() / "agent.sock").string();
  auto agent = vdktest_ssh::StartAgent(ctx::Background(), sock);
  ASSERT_TRUE(agent) << agent.error().Message();
  auto r = Run("ssh", {"-A", "relayed", "ssh-add -l"}, "", sock);
  (void)agent->Signal(SIGTERM);
  (void)agent->Wait();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->out.find("bridge agent"), std::string::npos) << r->out;
}

INSTANTIATE_TEST_SUITE_P(Forms, RelayForms, ::testing::Values("1", "3"),
                         [](const auto& info) { return "Form" + info.param; });

}  // namespace
}  // namespace local::proxycommand
