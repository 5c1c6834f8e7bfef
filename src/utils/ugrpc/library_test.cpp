#include "utils/ugrpc/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "process/process.h"
#include "testing/run_tool.h"

namespace utils::ugrpc {
namespace {

constexpr char kProbeEnv[] = "VDK_T_POLLER_PROBE";

// The value of key in `env`'s output, or "unset".
std::string ValueIn(std::string env_output, const std::string& key) {
  env_output.insert(0, "\n");
  size_t at = env_output.find("\n" + key + "=");
  if (at == std::string::npos) return "unset";
  at += key.size() + 2;
  return env_output.substr(at, env_output.find('\n', at) - at);
}

// The body of a process of the next test's own: prints the poller this
// process has and the one a child of it gets. Skipped unless that test
// runs it.
TEST(PollerChildProcess, PrintsOwnAndChildsPoller) {
  if (std::getenv(kProbeEnv) == nullptr)
    GTEST_SKIP() << "run by ThePollerWeChooseReachesNoChildButTheUsersDoes";
  PrepareLibrary();
  const char* own = std::getenv(kPollStrategyVariable);
  process::Command env;
  env.name = "/usr/bin/env";
  env.stdout_sink = process::Sink::Capture();
  auto r = process::Run(ctx::Background(), env);
  ASSERT_TRUE(r) << r.error().Message();
  std::printf("POLLER=%s CHILD=%s\n", own == nullptr ? "unset" : own,
              ValueIn(r->out, kPollStrategyVariable).c_str());
}

TEST(LibraryTest, ThePollerWeChooseReachesNoChildButTheUsersDoes) {
  struct Case {
    const char* user;  // nullptr: the user names none
    std::string want;
  } cases[] = {
      {nullptr, "POLLER=poll CHILD=unset"},
      {"epoll1", "POLLER=epoll1 CHILD=epoll1"},
  };
  for (const Case& c : cases) {
    process::Command cmd;
    cmd.name = std::filesystem::read_symlink("/proc/self/exe").string();
    cmd.args = {"--gtest_filter=PollerChildProcess.*"};
    cmd.SetEnv(kProbeEnv, "1");
    if (c.user == nullptr) {
      cmd.UnsetEnv(kPollStrategyVariable);
    } else {
      cmd.SetEnv(kPollStrategyVariable, c.user);
    }
    cmd.stdout_sink = process::Sink::Capture();
    vdktest::Outcome o = vdktest::OutcomeOf(process::Run(ctx::Background(), cmd));
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(c.want), std::string::npos) << (c.user ? c.user : "none") << ": " << o.out;
  }
}

}  // namespace
}  // namespace utils::ugrpc
