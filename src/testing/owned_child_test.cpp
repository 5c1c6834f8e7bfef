#include "testing/owned_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace vdktest {
namespace {

using namespace std::chrono_literals;

// How pid ended, once it has (it must be a child of this process); -1 when
// it still runs after a generous bound, then it is killed here.
int EndSignal(pid_t pid) {
  int ws = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (::waitpid(pid, &ws, WNOHANG) == pid) return WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &ws, 0);
  return -1;
}

TEST(OwnedChild, AChildDiesWithItsProgramEvenWhenThatIsKilled) {
  // Orphans come to this process, so the test can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The program: starts a server-like child, reports it, and is killed.
    ::close(p[0]);
    process::Command cmd;
    cmd.name = "/bin/sleep";
    cmd.args = {"1000"};
    auto child = StartOwned(ctx::Background(), std::move(cmd));
    const std::string line = child ? std::to_string(child->Pid()) + "\n" : "0\n";
    [[maybe_unused]] ssize_t n = ::write(p[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(p[1]);
  std::string line;
  char ch;
  while (::read(p[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(p[0]);
  const pid_t child = line.empty() ? 0 : std::stoi(line);
  ::kill(program, SIGKILL);
  int ws = 0;
  ::waitpid(program, &ws, 0);
  ASSERT_GT(child, 0) << "the program could not start its child";
  EXPECT_EQ(EndSignal(child), SIGKILL);
}

}  // namespace
}  // namespace vdktest
