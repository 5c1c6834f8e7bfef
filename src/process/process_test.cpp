#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "conc/thread.h"
#include "ctx/ctx.h"
#include "errors/syserr.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process/own_env.h"
#include "testing/descriptors.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace process {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

Command Sh(std::string script, std::vector<std::string> args = {}) {
  Command c;
  c.name = "/bin/sh";
  c.args = {"-c", std::move(script), "sh"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.stdout_sink = Sink::Capture();
  c.stderr_sink = Sink::Capture();
  return c;
}

// True once pid is no child of ours any more (reaped, by us or anyone).
bool NotOurChild(pid_t pid) {
  int ws;
  return ::waitpid(pid, &ws, WNOHANG) < 0 && errno == ECHILD;
}

// Makes orphaned grandchildren children of this test process (instead of
// init), so a test can check how they ended and reap them.
void BecomeSubreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Reaps the orphaned grandchild pid (see BecomeSubreaper), waiting up to a
// generous bound; true when SIGKILL ended it. A grandchild still running then
// is killed and reaped here, so that no test leaves one behind.
bool ReapKilledOrphan(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  int ws = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &ws, WNOHANG) == pid) return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &ws, 0);
  return false;
}

// A pipe the test reads a child's "ready" line from, to know it got going.
struct SyncPipe {
  int r = -1, w = -1;
  SyncPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0], w = p[1];
  }
  ~SyncPipe() {
    if (r >= 0) ::close(r);
    CloseWrite();
  }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // The next line the child wrote; "" when none comes within a generous
  // bound (the child failed), so a broken test fails instead of hanging.
  std::string Line() {
    std::string s;
    for (;;) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) return "";
      char ch;
      if (::read(r, &ch, 1) != 1 || ch == '\n') return s;
      s += ch;
    }
  }
  pid_t Pid() {
    std::string line = Line();
    return line.empty() ? -1 : std::stoi(line);
  }
};

TEST(Run, PassesArgumentsUnexpandedAndUnsplit) {
  Command c;
  c.name = "printf";
  c.args = {"[%s]\n", "a b", "\"quoted\" 'single'", "$HOME", "*", "", "back\\slash", "; echo x"};
  c.stdout_sink = Sink::Capture();
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "[a b]\n[\"quoted\" 'single']\n[$HOME]\n[*]\n[]\n[back\\slash]\n[; echo x]\n");
  EXPECT_TRUE(r->status.Success());
}

TEST(Run, SeparatesAndCombinesOutputStreams) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  auto separate = process::Run(ctx::Background(), Sh(script));
  ASSERT_TRUE(separate) << separate.error().Message();
  EXPECT_EQ(separate->out, "out1\nout2\n");
  EXPECT_EQ(separate->err, "err1\nerr2\n");

  Command c = Sh(script);
  c.stderr_sink = Sink::SameAsStdout();
  auto combined = process::Run(ctx::Background(), c);
  ASSERT_TRUE(combined) << combined.error().Message();
  EXPECT_EQ(combined->out, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(combined->err, "");
}

TEST(Run, DiscardsOutputByDefaultAndWritesToGivenDescriptor) {
  vdktest::TempDir dir;
  const auto file = dir.Path() / "out.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command c = Sh("echo to-file; echo to-err >&2");
  c.stdout_sink = Sink::Fd(fd);
  c.stderr_sink = Sink::Discard();
  auto r = process::Run(ctx::Background(), c);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(vdktest::ReadFile(file), "to-file\n");
}

TEST(Run, FeedsLargeStdinWhileCapturingLargeOutput) {
  // Far beyond a pipe's buffer both ways: a runner that writes all input
  // before reading output deadlocks here.
  std::string input;
  input.reserve(1 << 20);
  for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  Command c;
  c.name = "cat";
  c.stdin_source = Stdin::Bytes(input);
  c.stdout_sink = Sink::Capture();
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
}

TEST(Run, NoThreadToFeedStandardInputFailsThatStartAlone) {
  Command c;
  c.name = "cat";
  c.stdin_source = Stdin::Bytes("fed\n");
  c.stdout_sink = Sink::Capture();
  conc::FailThreadStartsForTest(1);
  auto refused = process::Start(ctx::Background(), c);
  conc::FailThreadStartsForTest(0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), conc::ErrThreadNotStarted()))
      << refused.error().Message();
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "fed\n");
}

TEST(Run, CapturedOutputIsCappedAndTheEndlessChildKilledAndReaped) {
  struct Case {
    const char* name;
    Command cmd;
    const char* stream;
  };
  Command to_err = Sh("exec yes >&2");
  Command merged = Sh("exec yes >&2");
  merged.stderr_sink = Sink::SameAsStdout();
  Command to_out;
  to_out.name = "yes";
  to_out.stdout_sink = Sink::Capture();
  std::vector<Case> cases = {
      {"stdout", to_out, "stdout"}, {"stderr", to_err, "stderr"}, {"2>&1", merged, "stdout"}};
  for (auto& [name, cmd, stream] : cases) {
    SCOPED_TRACE(name);
    cmd.max_capture = 4096;
    // The deadline only keeps a broken cap from running forever.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
    auto p = Start(c, cmd);
    ASSERT_TRUE(p) << p.error().Message();
    const pid_t pid = p->Pid();
    auto r = p->Wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrOutputTooLarge())) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              std::string("captured output too large: ") + stream + " passed 4096 bytes");
    EXPECT_TRUE(NotOurChild(pid));
  }
}

TEST(Run, OutputOfExactlyTheCapIsKept) {
  Command c = Sh("head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2");
  c.max_capture = 5000;
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, std::string(5000, '\0'));
  EXPECT_EQ(r->err, std::string(5000, '\0'));

  c.max_capture = 4999;
  r = process::Run(ctx::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrOutputTooLarge())) << r.error().Message();
}

TEST(Run, ChildThatIgnoresStdinDoesNotKillTheRunner) {
  // The child exits without reading: the feeder's writes fail with EPIPE,
  // which must neither raise SIGPIPE in this process nor fail the run.
  Command c;
  c.name = "true";
  c.stdin_source = Stdin::Bytes(std::string(4 << 20, 'x'));
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(Run, StdinFromNullAndFromDescriptor) {
  Command c;
  c.name = "cat";
  c.stdout_sink = Sink::Capture();
  auto empty = process::Run(ctx::Background(), c);  // default stdin is /dev/null
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->out, "");

  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "in.txt", "from a file\n");
  int fd = ::open((dir.Path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  c.stdin_source = Stdin::Fd(fd);
  auto r = process::Run(ctx::Background(), c);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "from a file\n");
}

TEST(Run, EnvironmentOverridesRemovalsAndExplicitList) {
  const std::string script = "echo \"${VDK_T_A-unset}|${VDK_T_B-unset}|${PATH:+path}\"";
  vdktest::ScopedEnv b("VDK_T_B", "inherited");
  Command c = Sh(script);
  auto inherited = process::Run(ctx::Background(), c);
  ASSERT_TRUE(inherited) << inherited.error().Message();
  EXPECT_EQ(inherited->out, "unset|inherited|path\n");

  c.SetEnv("VDK_T_A", "a value with spaces").UnsetEnv("VDK_T_B");
  auto edited = process::Run(ctx::Background(), c);
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(edited->out, "a value with spaces|unset|path\n");

  Command env;
  env.name = "/usr/bin/env";
  env.env = std::vector<std::string>{"X=1", "Y=2", "X=3"};
  env.stdout_sink = Sink::Capture();
  auto exact = process::Run(ctx::Background(), env);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->out, "X=3\nY=2\n");  // a repeated key: the last entry wins
}

// A setting this process made for itself reaches no child, unless the
// command names it; one the user made reaches them all.
TEST(Run, ChildrenDoNotInheritWhatTheProcessSetForItselfButDoInheritTheUsers) {
  vdktest::ScopedEnv user("VDK_T_USERS", "from the user");
  process::SetOwnEnvDefault("VDK_T_USERS", "ours");
  process::SetOwnEnvDefault("VDK_T_OURS", "ours");
  EXPECT_STREQ(std::getenv("VDK_T_USERS"), "from the user");
  EXPECT_STREQ(std::getenv("VDK_T_OURS"), "ours");
  const std::string script = "echo \"${VDK_T_USERS-unset}|${VDK_T_OURS-unset}\"";
  Command c = Sh(script);
  auto inherited = process::Run(ctx::Background(), c);
  ASSERT_TRUE(inherited) << inherited.error().Message();
  EXPECT_EQ(inherited->out, "from the user|unset\n");

  c.SetEnv("VDK_T_OURS", "named");
  auto named = process::Run(ctx::Background(), c);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->out, "from the user|named\n");
  ::unsetenv("VDK_T_OURS");
}

TEST(Run, WorkingDirectory) {
  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "stub", "#!/bin/sh\necho stub ran in \"$(pwd -P)\"\n", 0755);
  Command c;
  c.name = "./stub";  // relative to the child's directory
  c.dir = dir.Path().string();
  c.stdout_sink = Sink::Capture();
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "stub ran in " + std::filesystem::canonical(dir.Path()).string() + "\n");

  c.dir = (dir.Path() / "missing").string();
  auto missing = process::Run(ctx::Background(), c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "chdir " + c.dir + ": no such file or directory");
  EXPECT_FALSE(errors::Is(missing.error(), ErrNotFound()));  // the program is not what is missing
}

TEST(Run, NonZeroExitIsExitErrorWithStderr) {
  auto r = process::Run(ctx::Background(), Sh("echo partial; echo 'it broke' >&2; exit 3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  auto ee = errors::As<ExitError>(r.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->status.code, 3);
  EXPECT_EQ(ee->status.signal, 0);
  EXPECT_EQ(ee->err, "it broke\n");
  EXPECT_EQ(ee->out, "partial\n");
}

TEST(Run, DeathBySignalIsReported) {
  struct Case {
    int sig;
    const char* message;
  };
  for (const Case& tc : {Case{SIGTERM, "signal: terminated"}, Case{SIGKILL, "signal: killed"},
                         Case{SIGINT, "signal: interrupt"}}) {
    auto r = process::Run(ctx::Background(), Sh("kill -" + std::to_string(tc.sig) + " $$"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.message);
    auto ee = errors::As<ExitError>(r.error());
    ASSERT_TRUE(ee);
    EXPECT_EQ(ee->status.signal, tc.sig);
    EXPECT_EQ(ee->status.code, -1);
  }
}

TEST(ExitStatus, Strings) {
  EXPECT_EQ((ExitStatus{1, 0, false}).String(), "exit status 1");
  EXPECT_EQ((ExitStatus{-1, SIGSEGV, true}).String(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(SignalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
}

TEST(Run, CancelKillsChildKeepsOutputAndReaps) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  Command cmd = Sh("echo partial >&2; echo $$; exec sleep 1000");
  cmd.stdout_sink = Sink::Fd(sync.w);
  errors::Result<Output> result = errors::Fail(errors::New("not run"));
  std::thread runner([&] { result = process::Run(c, cmd); });
  const pid_t pid = sync.Pid();  // the write end stays open: Run may not have copied it yet
  cancel();
  runner.join();
  ASSERT_GT(pid, 0);

  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ctx::Canceled())) << result.error().Message();
  EXPECT_EQ(result.error().Message(), "context canceled");
  auto ee = errors::As<ExitError>(result.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->status.signal, SIGKILL);
  EXPECT_EQ(ee->err, "partial\n");
  EXPECT_TRUE(NotOurChild(pid));
}

TEST(Run, TimeoutGivesDeadlineExceeded) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  Command cmd;
  cmd.name = "sleep";
  cmd.args = {"1000"};
  auto r = process::Run(c, cmd);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded())) << r.error().Message();
  EXPECT_FALSE(errors::Is(r.error(), ctx::Canceled()));
}

TEST(Start, EndedContextStartsNothing) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  vdktest::TempDir dir;
  Command cmd = Sh("touch started");
  cmd.dir = dir.Path().string();
  auto p = Start(c, cmd);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ctx::Canceled()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "started"));
}

TEST(Start, CancelWithGracePeriodLetsChildCleanUp) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  // The trap runs between sleeps; the child answers TERM by exiting 7.
  Command cmd =
      Sh("trap 'echo cleaned up; exit 7' TERM; echo ready >&2; "
         "while :; do sleep 0.05; done");
  cmd.stderr_sink = Sink::Fd(sync.w);
  cmd.cancel = CancelPolicy{SIGTERM, std::chrono::milliseconds(60'000)};
  auto p = Start(c, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  sync.CloseWrite();
  ASSERT_EQ(sync.Line(), "ready");
  cancel();  // before Wait: the signal goes out at once
  auto r = p->Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
  auto ee = errors::As<ExitError>(r.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->status.code, 7);
  EXPECT_EQ(ee->out, "cleaned up\n");
}

TEST(Start, CancelEscalatesToKillAfterGrace) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  Command cmd = Sh("trap '' TERM; echo ready >&2; exec sleep 1000");  // sleep inherits the ignore
  cmd.stderr_sink = Sink::Fd(sync.w);
  cmd.cancel = CancelPolicy{SIGTERM, std::chrono::milliseconds(50)};
  auto p = Start(c, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  sync.CloseWrite();
  ASSERT_EQ(sync.Line(), "ready");
  cancel();
  auto r = p->Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
  auto ee = errors::As<ExitError>(r.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->status.signal, SIGKILL);
}

TEST(Start, GraceOfMaxMillisecondsNeverEscalates) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  // Ignores TERM and ends on its own a little later, unless killed first.
  Command cmd = Sh("trap '' TERM; echo ready >&2; sleep 0.3; echo survived");
  cmd.stderr_sink = Sink::Fd(sync.w);
  cmd.cancel = CancelPolicy{SIGTERM, std::chrono::milliseconds::max()};
  auto p = Start(c, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  sync.CloseWrite();
  ASSERT_EQ(sync.Line(), "ready");
  cancel();
  auto r = p->Wait();
  ASSERT_FALSE(r);
  auto ee = errors::As<ExitError>(r.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->status.signal, 0) << ee->status.String();
  EXPECT_EQ(ee->out, "survived\n");
}

TEST(Wait, OutOfDescriptorsIsAnErrorAndTheChildIsReaped) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto p = Start(c, Sh("exec sleep 1000"));
  ASSERT_TRUE(p) << p.error().Message();
  const pid_t pid = p->Pid();
  (void)errors::SyscallErrno("eventfd", EMFILE);  // see DescriptorExhaustion
  errors::Result<Output> r;
  bool active;
  {
    vdktest::DescriptorExhaustion full;
    active = full.Active();
    r = p->Wait();
  }
  ASSERT_TRUE(active);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::IsErrno(r.error(), EMFILE)) << r.error().Message();
  EXPECT_TRUE(NotOurChild(pid));
}

TEST(Start, CancelOfProcessGroupTakesGrandchildrenDown) {
  BecomeSubreaper();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  Command cmd = Sh("sleep 1000 & echo $! >&2; wait");
  cmd.stderr_sink = Sink::Fd(sync.w);
  cmd.new_process_group = true;
  auto p = Start(c, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  sync.CloseWrite();
  const pid_t grandchild = sync.Pid();
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), p->Pid());
  cancel();
  auto r = p->Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
  EXPECT_TRUE(ReapKilledOrphan(grandchild));
}

TEST(Start, CancelDoesNotWaitForGrandchildHoldingOutput) {
  // The killed child's background job keeps the capture pipe open; Wait
  // must not wait for it to close.
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  Command cmd = Sh("sleep 1000 & echo before; echo $! >&2; exec sleep 1000");
  cmd.stderr_sink = Sink::Fd(sync.w);
  BecomeSubreaper();
  auto p = Start(c, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  sync.CloseWrite();
  const pid_t grandchild = sync.Pid();
  ASSERT_GT(grandchild, 0);
  cancel();
  auto r = p->Wait();
  ::kill(grandchild, SIGKILL);  // ours to clean up: it was not in a group of its own
  EXPECT_TRUE(ReapKilledOrphan(grandchild));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
  auto ee = errors::As<ExitError>(r.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->out, "before\n");
}

TEST(Start, ContextEndingAfterExitStopsWaitingForOutputOnly) {
  // The child exits 0 while its background job keeps stdout open. Wait keeps
  // reading until the context ends, then reports the child's own success.
  BecomeSubreaper();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  SyncPipe sync;
  Command cmd = Sh("sleep 1000 & echo out; echo $! >&2");
  cmd.stderr_sink = Sink::Fd(sync.w);
  auto p = Start(c, cmd);
  ASSERT_TRUE(p) << p.error().Message();
  sync.CloseWrite();
  const pid_t grandchild = sync.Pid();
  ASSERT_GT(grandchild, 0);
  errors::Result<Output> result = errors::Fail(errors::New("not run"));
  std::thread waiter([&] { result = p->Wait(); });
  // Blocks until the child has exited, leaving it for Wait to reap.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(p->Pid()), &info, WEXITED | WNOWAIT);
  cancel();
  waiter.join();
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(ReapKilledOrphan(grandchild));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->out, "out\n");
}

TEST(Start, AChildExitingOnItsOwnAsTheContextEndsKeepsItsStatus) {
  // The child's end closes its stdout; the context is cancelled right then,
  // while the kernel may not yet have made it a zombie. The SIGKILL finds it
  // on its way out, so it still ends with its own code, and that is no
  // cancellation. Repeated: the window is narrow.
  for (int i = 0; i < 300; ++i) {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    SyncPipe sync;
    Command cmd = Sh("exit 3");
    cmd.stdout_sink = Sink::Fd(sync.w);
    auto p = Start(c, cmd);
    ASSERT_TRUE(p) << p.error().Message();
    sync.CloseWrite();
    errors::Result<Output> result = errors::Fail(errors::New("not run"));
    std::thread waiter([&] { result = p->Wait(); });
    EXPECT_EQ(sync.Line(), "");  // end of file: the child is exiting
    cancel();
    waiter.join();
    ASSERT_FALSE(result);
    auto ee = errors::As<ExitError>(result.error());
    ASSERT_TRUE(ee) << result.error().Message();
    if (ee->status.signal != 0) continue;  // killed before it got that far
    ASSERT_EQ(ee->status.code, 3);
    ASSERT_FALSE(errors::Is(result.error(), ctx::Canceled())) << "run " << i;
    ASSERT_EQ(result.error().Message(), "exit status 3");
  }
}

TEST(Process, DestructorKillsAndReapsUnwaitedChild) {
  pid_t pid;
  {
    Command cmd;
    cmd.name = "sleep";
    cmd.args = {"1000"};
    auto p = Start(ctx::Background(), cmd);
    ASSERT_TRUE(p) << p.error().Message();
    pid = p->Pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(NotOurChild(pid));
  }
  EXPECT_TRUE(NotOurChild(pid));
}

TEST(Process, SignalThenWaitAndFinishedAfterwards) {
  Command cmd;
  cmd.name = "sleep";
  cmd.args = {"1000"};
  auto p = Start(ctx::Background(), cmd);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto r = p->Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signal: terminated");
  EXPECT_FALSE(errors::Is(r.error(), ctx::Canceled()));

  auto again = p->Wait();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrFinished()));
  auto sig = p->Signal(SIGTERM);
  ASSERT_FALSE(sig);
  EXPECT_TRUE(errors::Is(sig.error(), ErrFinished()));
}

// A child that stopped itself left its waiting parent running: the shell
// saw no stopped job and the terminal stayed with the stopped child.
TEST(Wait, FollowingStopsStopsTheWaiterAndContinuesTheChildWithIt) {
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following" : "not following");
    const pid_t waiter = ::fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
      // A group of its own whose parent (this test) is outside it: job
      // stops are delivered to a group that is not orphaned.
      ::setpgid(0, 0);
      Command c = Sh("kill -TSTP $$; exit 3");
      c.follow_stops = follow;
      auto out = process::Run(ctx::Background(), std::move(c));
      if (out) ::_exit(0);
      auto exit = errors::As<ExitError>(out.error());
      ::_exit(exit ? exit->status.code : 99);
    }
    int ws = 0;
    if (follow) {
      ASSERT_EQ(::waitpid(waiter, &ws, WUNTRACED), waiter);
      ASSERT_TRUE(WIFSTOPPED(ws)) << ws;
      EXPECT_EQ(WSTOPSIG(ws), SIGTSTP);
      ASSERT_EQ(::kill(waiter, SIGCONT), 0);  // as "fg", to the waiter alone
      ASSERT_EQ(::waitpid(waiter, &ws, 0), waiter);
      ASSERT_TRUE(WIFEXITED(ws)) << ws;
      EXPECT_EQ(WEXITSTATUS(ws), 3);
    } else {
      // The waiter never stops; the child stays stopped until killed.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(::waitpid(waiter, &ws, WNOHANG | WUNTRACED), 0);
      ::kill(-waiter, SIGKILL);
      ASSERT_EQ(::waitpid(waiter, &ws, 0), waiter);
    }
  }
}

TEST(Start, ChildGetsOnlyStandardDescriptors) {
  // A descriptor this process opened without close-on-exec (as a library
  // might) must still not reach the child.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  auto r = process::Run(ctx::Background(), Sh("ls /proc/$$/fd"));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Start, ChildStartsWithDefaultSigpipeAndEmptyMask) {
  // The runner's own settings (ignored SIGPIPE, blocked signals) must not
  // leak into children.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  Command grep;
  grep.name = "grep";
  grep.args = {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"};
  grep.stdout_sink = Sink::Capture();
  auto r = process::Run(ctx::Background(), grep);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->out, HasSubstr("SigBlk:\t0000000000000000\n"));
  // SIGPIPE is signal 13: bit 12 of the ignore mask.
  auto ign_line = r->out.substr(r->out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign_line, nullptr, 16) & (1ull << 12), 0u) << r->out;
}

// A child that is to end with its starter is forked rather than spawned;
// it starts as any other: the descriptors it is given and only 0..2, its
// directory, no signal blocked, SIGPIPE at its default and other ignored
// signals still ignored, handlers of ours gone; and it fails as any other.
TEST(Start, AChildEndingWithItsStarterStartsAndFailsAsAnyOther) {
  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "not-a-program",
                     "\x7f"
                     "ELF garbage\n",
                     0755);
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  struct sigaction ign {
  }, caught{}, old_pipe{}, old_hup{}, old_usr2{};
  ign.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGHUP, &ign, &old_hup);
  ::sigaction(SIGUSR2, &caught, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  std::string seen[2], failed[2];
  for (int forked : {0, 1}) {
    Command c =
        // The signal lines are the program's own, read by what replaces the
        // shell: a shell blocks its signals for a moment around each fork.
        Sh("pwd -P; echo err >&2; ls /proc/$$/fd; exec grep -E '^Sig(Blk|Ign|Cgt)' "
           "/proc/self/status");
    c.dir = dir.Path().string();
    c.stderr_sink = Sink::SameAsStdout();
    c.parent_death_signal = forked ? SIGTERM : 0;
    auto r = process::Run(ctx::Background(), c);
    if (r) seen[forked] = r->out;
    c.name = (dir.Path() / "not-a-program").string();
    auto bad = process::Run(ctx::Background(), c);
    ASSERT_FALSE(bad);
    failed[forked] = bad.error().Message();
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::close(leaky[0]);
  ::close(leaky[1]);

  const std::string canonical = std::filesystem::canonical(dir.Path()).string();
  uint64_t ignored[2] = {};
  for (int forked : {0, 1}) {
    SCOPED_TRACE(forked ? "forked" : "spawned");
    EXPECT_THAT(seen[forked],
                ::testing::StartsWith(canonical + "\nerr\n0\n1\n2\nSigBlk:\t0000000000000000\n"));
    const auto at = seen[forked].find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << seen[forked];
    // Of the ordinary signals: glibc's spawn also leaves its own two (32
    // and 33) ignored.
    ignored[forked] = std::stoull(seen[forked].substr(at + 8, 16), nullptr, 16) & 0x7fffffffu;
    // The handler of ours (SIGUSR2, 12) is gone.
    const auto cgt = seen[forked].find("SigCgt:\t");
    ASSERT_NE(cgt, std::string::npos) << seen[forked];
    EXPECT_EQ(std::stoull(seen[forked].substr(cgt + 8, 16), nullptr, 16) & (1u << 11), 0u);
  }
  // SIGHUP (1) ignored still, SIGPIPE (13) not.
  EXPECT_EQ(ignored[0], 1u) << seen[0];
  EXPECT_EQ(ignored[1], ignored[0]) << seen[1];
  EXPECT_EQ(failed[0],
            "fork/exec " + (dir.Path() / "not-a-program").string() + ": exec format error");
  EXPECT_EQ(failed[1], failed[0]);
}

// Killed outright, a program cannot stop what it started: such a child
// gets its signal from the system when the thread that started it ends.
TEST(Start, AChildEndsWithTheThreadThatStartedIt) {
  std::optional<Process> p;
  std::thread starter([&p] {
    Command c;
    c.name = "sleep";
    c.args = {"30"};
    c.parent_death_signal = SIGTERM;
    auto r = Start(ctx::Background(), c);
    if (r) p.emplace(std::move(*r));
  });
  starter.join();
  ASSERT_TRUE(p);
  auto out = p->Wait();
  ASSERT_FALSE(out);
  auto ee = errors::As<ExitError>(out.error());
  ASSERT_TRUE(ee) << out.error().Message();
  EXPECT_EQ(ee->status.signal, SIGTERM);
}

TEST(Start, RejectsCommandsExecveCannotCarry) {
  Command none;
  auto r = Start(ctx::Background(), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: no command");

  Command nul;
  nul.name = "echo";
  nul.args = {std::string("a\0b", 3)};
  r = Start(ctx::Background(), nul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"echo\": argument contains a NUL byte");
}

// A spawned child runs to its own end, after Spawn has returned, and the
// reaper then collects it: it is not killed with the call's scope and leaves
// no zombie behind.
TEST(Spawn, TheChildRunsOnItsOwnAndIsReaped) {
  vdktest::TempDir dir;
  auto marker = dir.Path() / "done";
  Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "sleep 0.2; echo done > \"$1\"", "sh", marker.string()};
  auto pid = Spawn(cmd);
  ASSERT_TRUE(pid) << pid.error().Message();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!NotOurChild(*pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(NotOurChild(*pid));
  EXPECT_EQ(vdktest::ReadFile(marker), "done\n");
}

TEST(Spawn, FailsAsStartDoesAndRefusesCapturedOutput) {
  Command missing;
  missing.name = "vdk-no-such-program-here";
  auto r = Spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNotFound()));

  r = Spawn(Sh("true"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exec: \"/bin/sh\": a spawned child's output cannot be captured");
}

}  // namespace
}  // namespace process
