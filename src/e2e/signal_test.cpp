// Runs that a signal ends, as a terminal's interrupt key or timeout(1) ends
// them (the whole process group), through `vdk ssh` and through the real
// ssh with the printed configuration: whatever ends them, they leave no key,
// certificate or configuration of theirs behind, and they end with the
// status they always had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/pty_program.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// How a run ended, as a shell sees it.
struct Ending {
  int code = -1;   // the exit status, or -1
  int signal = 0;  // the signal that ended it, or 0
  bool operator==(const Ending&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ending& e) {
  if (e.signal != 0) return os << "killed by " << strsignal(e.signal);
  return os << "exit " << e.code;
}

class SignalledRuns : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    AddHost("web");
    ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
    Ran block = Vdk({"ssh-config"});
    ASSERT_EQ(block.code, 0) << block.err;
    vdktest::WriteFile(printed_, block.out + "\nHost *\n  BatchMode yes\n");
  }

  // The remote command: it shows that the connection is up, then waits.
  std::string RemoteCommand() const { return "touch '" + started_.string() + "'; exec sleep 30"; }

  // The two ways to the target, as program and arguments.
  std::pair<std::string, std::vector<std::string>> Road(bool through_vdk_ssh) const {
    if (through_vdk_ssh) return {"vdk", {"ssh", "--command", RemoteCommand(), "web"}};
    return {"ssh", {"-F", printed_.string(), "web", RemoteCommand()}};
  }

  // Each run starts with an empty store, so it shows only what that run
  // left.
  void Fresh() {
    fs::remove(started_);
    fs::remove_all(Data() / "ssh");
  }

  bool WaitForTheRemoteCommand() {
    for (int i = 0; i < 1200 && !fs::exists(started_); ++i) std::this_thread::sleep_for(50ms);
    return fs::exists(started_);
  }

  fs::path printed_ = work_.Path() / "printed_ssh_config";
  fs::path started_ = work_.Path() / "remote-command-started";
};

Ending FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {.code = -1, .signal = WTERMSIG(status)};
  return {.code = WEXITSTATUS(status), .signal = 0};
}

TEST_F(SignalledRuns, ASignalToTheGroupLeavesNoFileOfTheRunAndTheUsualStatus) {
  struct Case {
    bool through_vdk_ssh;
    int sig;
    Ending want;
  };
  // ssh ends with 255 on a hang-up, interrupt, quit or termination and
  // ignores a broken pipe, which the bridge and `vdk ssh` end by.
  const Case cases[] = {
      {true, SIGINT, {255, 0}},   {true, SIGTERM, {255, 0}},      {true, SIGHUP, {255, 0}},
      {true, SIGQUIT, {255, 0}},  {true, SIGPIPE, {-1, SIGPIPE}}, {false, SIGINT, {255, 0}},
      {false, SIGTERM, {255, 0}}, {false, SIGHUP, {255, 0}},      {false, SIGQUIT, {255, 0}},
      {false, SIGPIPE, {255, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.through_vdk_ssh ? "vdk ssh, " : "printed configuration, ") +
                 strsignal(tc.sig));
    Fresh();
    auto [program, args] = Road(tc.through_vdk_ssh);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto run = process::Start(c, Command(program, args));
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(WaitForTheRemoteCommand());
    // setsid made the run the leader of its own group.
    const pid_t pgid = ::getpgid(run->Pid());
    ASSERT_EQ(pgid, run->Pid());
    ASSERT_EQ(::kill(-pgid, tc.sig), 0);
    auto out = run->Wait();
    cancel();
    Ending ended{0, 0};
    if (!out) {
      auto exit = errors::As<process::ExitError>(out.error());
      ASSERT_TRUE(exit) << out.error().Message();
      ended = {exit->status.signal != 0 ? -1 : exit->status.code, exit->status.signal};
    }
    EXPECT_EQ(ended, tc.want);
    ExpectGroupEnds(pgid);
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

TEST_F(SignalledRuns, TheInterruptKeyAtATerminalLeavesNoFileOfTheRun) {
  for (bool through_vdk_ssh : {true, false}) {
    SCOPED_TRACE(through_vdk_ssh ? "vdk ssh" : "printed configuration");
    Fresh();
    auto [program, args] = Road(through_vdk_ssh);
    vdktest::PtyProgram p(program == "vdk" ? VDK_BINARY : "/usr/bin/ssh", args, AtTerminal());
    ASSERT_TRUE(WaitForTheRemoteCommand()) << p.Transcript() << p.Output();
    p.Type("\x03");
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(FromWaitStatus(p.Status()), (Ending{255, 0})) << p.Output();
    ExpectGroupEnds(p.Pid());
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

// ssh killed outright cannot hang its bridge up: the bridge finds its
// standard input ended and its output a broken pipe, and still ends in
// order.
TEST_F(SignalledRuns, ABridgeWhoseSshVanishedLeavesNoFileOfTheRun) {
  Fresh();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto run = process::Start(c, Command("ssh", {"-F", printed_.string(), "web",
                                               "touch '" + started_.string() +
                                                   "'; while :; do echo x; sleep 0.05; done"}));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(WaitForTheRemoteCommand());
  const pid_t pgid = ::getpgid(run->Pid());
  ASSERT_EQ(::kill(run->Pid(), SIGKILL), 0);
  (void)run->Wait();
  cancel();
  ExpectGroupEnds(pgid);
  EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace e2e
