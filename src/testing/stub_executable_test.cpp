#include "testing/stub_executable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/settle.h"
#include "testing/temp_dir.h"

namespace vdktest {
namespace {

using ::testing::ElementsAre;

// Runs name with args (and stdin bytes) through the process package, as the
// code under test would, capturing both outputs.
process::Output RunProgram(std::string name, std::vector<std::string> args = {},
                           std::optional<std::string> stdin_data = std::nullopt) {
  process::Command cmd;
  cmd.name = std::move(name);
  cmd.args = std::move(args);
  if (stdin_data) cmd.stdin_source = process::Stdin::Bytes(*stdin_data);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), std::move(cmd));
  if (out) return *out;
  if (auto exit = errors::As<process::ExitError>(out.error())) {
    return {exit->status, exit->out, exit->err};
  }
  ADD_FAILURE() << "running: " << out.error().Message();
  return {};
}

TEST(StubPathTest, CannedStubAnswersAndRecordsArgvAndStdin) {
  StubPath stubs;
  StubExecutable& sw_vers = stubs.Add("sw_vers", CannedStub()
                                                     .WithStdout("14.2.1\n")
                                                     .WithStderr(std::string("warn\0ing", 8))
                                                     .WithExitCode(3)
                                                     .WithStdinRecorded());

  process::Output out = RunProgram("sw_vers", {"-productVersion"}, "line one\nline two\n");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out, "14.2.1\n");
  EXPECT_EQ(out.err, std::string("warn\0ing", 8));

  // Arguments that a shell would split, expand or cut short stay whole.
  std::vector<std::string> odd = {"", "a b", "it's", "$HOME", "*", "x\ny", "back\\slash", "-n"};
  RunProgram("sw_vers", odd);

  std::vector<std::string> second = {"sw_vers"};
  second.insert(second.end(), odd.begin(), odd.end());
  EXPECT_THAT(sw_vers.Calls(),
              ElementsAre(std::vector<std::string>{"sw_vers", "-productVersion"}, second));
  EXPECT_THAT(sw_vers.Stdins(), ElementsAre("line one\nline two\n", ""));
}

TEST(StubPathTest, BodyStubSeesArgumentsAndStubsComeFirstOnPath) {
  StubPath stubs;
  StubExecutable& ssh = stubs.Add("ssh", "echo \"ssh got $# args: $*\"\nexit 7");
  StubExecutable& open = stubs.Add("open", CannedStub{});
  EXPECT_EQ(process::LookPath("ssh").value_or(""), (stubs.Dir() / "ssh").string());

  process::Output out = RunProgram("ssh", {"-p", "22", "host"});
  EXPECT_EQ(out.status.code, 7);
  EXPECT_EQ(out.out, "ssh got 3 args: -p 22 host\n");
  EXPECT_THAT(ssh.Calls(), ElementsAre(ElementsAre("ssh", "-p", "22", "host")));
  EXPECT_TRUE(open.Calls().empty());
}

TEST(StubPathTest, WorksWhenRunWithAnEnvironmentWithoutSystemDirsOnPath) {
  StubPath stubs;
  StubExecutable& tool = stubs.Add("tool", CannedStub().WithStdout("out").WithStdinRecorded());
  process::Command cmd;
  cmd.name = (stubs.Dir() / "tool").string();
  cmd.args = {"x"};
  cmd.env = std::vector<std::string>{"PATH=" + stubs.Dir().string()};
  cmd.stdin_source = process::Stdin::Bytes("in");
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), std::move(cmd));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "out");
  EXPECT_THAT(tool.Calls(), ElementsAre(ElementsAre("tool", "x")));
  EXPECT_THAT(tool.Stdins(), ElementsAre("in"));
}

TEST(StubPathTest, ReplacingAStubStartsAFreshRecordAndPathIsRestored) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    StubPath stubs;
    EXPECT_EQ(std::string(std::getenv("PATH")), stubs.Dir().string() + ":" + old_path);
    stubs.Add("tool", CannedStub().WithStdout("one"));
    RunProgram("tool");
    StubExecutable& tool = stubs.Add("tool", CannedStub().WithStdout("two"));
    EXPECT_TRUE(tool.Calls().empty());
    EXPECT_EQ(RunProgram("tool").out, "two");
    EXPECT_EQ(tool.Calls().size(), 1u);
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), old_path);
}

TEST(StubExecutableTest, WritesAtAGivenPathAndRemovesItAfterwards) {
  TempDir dir;
  std::filesystem::path path = dir.Path() / "fake-editor";
  {
    StubExecutable editor(path, "printf edited > \"$1\"");
    RunProgram(path.string(), {(dir.Path() / "file").string()});
    EXPECT_EQ(ReadFile(dir.Path() / "file"), "edited");
    EXPECT_EQ(editor.Calls().size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A call the code under test started and left running (a browser opener)
// is ended before the stub's folders go, and so is every program the call
// ran, also one the call left running when it returned and one in a
// session of its own, so nothing writes into the folders while they are
// removed, and nothing of the test runs on after it. Each behaviour names,
// in "$0.pid", the process that keeps writing beside the stub.
TEST(StubPathTest, ACallLeftRunningIsEndedBeforeItsFoldersGo) {
  // Writes its pid to "$1.pid", then keeps writing beside it.
  const std::string writer =
      "/bin/sh -c 'echo $$ >\"$1.tmp\" && mv \"$1.tmp\" \"$1.pid\"\n"
      "while :; do true >\"$1.running\" 2>/dev/null; sleep 0.01; done' child \"$0\"";
  struct Case {
    const char* name;
    std::string behaviour;
  };
  const Case cases[] = {
      {"the call itself",
       "echo $$ >\"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\"\n"
       "while :; do true >\"$0.running\" 2>/dev/null; sleep 0.01; done"},
      {"a program the call ran", writer + " &\nwait"},
      {"a program the call left running", writer + " </dev/null >/dev/null 2>&1 &\nexit 0"},
      {"a program in a session of its own",
       "/usr/bin/setsid -f " + writer + " </dev/null >/dev/null 2>&1\nexit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path bin;
    sysfd::Fd writer_fd;
    {
      StubPath stubs;
      bin = stubs.Dir();
      auto& opener = stubs.Add("opener", c.behaviour);
      process::Command cmd;
      cmd.name = "opener";
      cmd.stdout_sink = process::Sink::Discard();
      cmd.stderr_sink = process::Sink::Discard();
      auto spawned = process::Spawn(std::move(cmd));
      ASSERT_TRUE(spawned) << spawned.error().Message();
      ASSERT_EQ(opener.WaitForCalls(1).size(), 1u);
      const auto pid_file = bin / "opener.pid";
      SettleWithin(
          ctx::Background(), [&] { return std::filesystem::exists(pid_file); },
          [](bool there) { return there; });
      ASSERT_TRUE(std::filesystem::exists(pid_file));
      // Taken while it writes, so the check below is of that process alone.
      writer_fd = OpenPidfd(pid_t(std::stol(ReadFile(pid_file))));
      ASSERT_TRUE(writer_fd && !PidfdEnded(writer_fd));
    }
    EXPECT_EQ(ProcessesRunningScript((bin / "opener").string()), std::vector<pid_t>{});
    EXPECT_TRUE(PidfdEnded(writer_fd)) << "the writer is left running";
    SignalPidfd(writer_fd, SIGKILL);  // not to outlive the test
    EXPECT_FALSE(std::filesystem::exists(bin));
  }
}

}  // namespace
}  // namespace vdktest
