#include "testing/process_mark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/dropbear_server.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/pty_program.h"
#include "testing/settle.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

// A shell command line that runs a program which writes its pid to
// DIR/NAME.pid and then sleeps.
std::string Writer(const fs::path& dir, const std::string& name) {
  return "/bin/sh -c 'echo $$ >\"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\" && exec sleep 1000' '" +
         (dir / name).string() + "'";
}

// A shell command that starts a writer (above), one left running in the
// background and one in a session of its own (setsid -f), and returns at
// once.
std::string LeaveWriters(const fs::path& dir, const std::string& a, const std::string& b) {
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  return Writer(dir, a) + quiet + " & /usr/bin/setsid -f " + Writer(dir, b) + quiet + "; exit 0";
}

// The writers' pidfds, taken once each has written its pid (while it runs,
// so each names that process alone); an invalid one for a writer that did
// not come.
std::vector<sysfd::Fd> AwaitWriters(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<sysfd::Fd> out;
  for (const std::string& name : names) {
    const fs::path file = dir / (name + ".pid");
    SettleWithin(
        ctx::Background(), [&] { return fs::exists(file); }, [](bool there) { return there; });
    EXPECT_TRUE(fs::exists(file)) << name << " never wrote its pid";
    out.push_back(fs::exists(file) ? OpenPidfd(pid_t(std::stol(ReadFile(file)))) : sysfd::Fd());
    EXPECT_FALSE(PidfdEnded(out.back())) << name << " is not running";
  }
  return out;
}

// Checks that every writer has ended, and kills any left so that none
// outlives the test.
void ExpectEnded(std::vector<sysfd::Fd>& writers, const std::vector<std::string>& names) {
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_TRUE(PidfdEnded(writers[i])) << names[i] << " is left running";
    SignalPidfd(writers[i], SIGKILL);
  }
}

// What a marked program left running ends, in the background or in a
// session of its own, and so does what a root started with a cleared
// environment; a process of the test that carries no mark is left alone.
TEST(ProcessMark, EndsWhatMarkedProgramsAndRootsLeftAndNothingElse) {
  TempDir dir;
  ProcessMark mark;
  process::Command bystander;
  bystander.name = "/bin/sleep";
  bystander.args = {"1000"};
  auto other = process::Start(ctx::Background(), bystander);
  ASSERT_TRUE(other) << other.error().Message();

  process::Command marked;
  marked.name = "/bin/sh";
  marked.args = {"-c", LeaveWriters(dir.Path(), "background", "own-session")};
  mark.Mark(marked);
  ASSERT_TRUE(process::Run(ctx::Background(), marked));

  // The root waits on a child that carries no mark (env -i).
  process::Command root;
  root.name = "/bin/sh";
  root.args = {"-c", "/usr/bin/env -i " + Writer(dir.Path(), "unmarked")};
  auto started = process::Start(ctx::Background(), root);
  ASSERT_TRUE(started) << started.error().Message();
  mark.AddRoot(started->Pid());

  const std::vector<std::string> names = {"background", "own-session", "unmarked"};
  std::vector<sysfd::Fd> writers = AwaitWriters(dir.Path(), names);
  mark.EndAll();
  ExpectEnded(writers, names);
  auto root_end = started->Wait();
  ASSERT_FALSE(root_end);
  auto exit = errors::As<process::ExitError>(root_end.error());
  ASSERT_TRUE(exit) << root_end.error().Message();
  EXPECT_EQ(exit->status.signal, SIGKILL);
  const char state = ProcessState(other->Pid());
  EXPECT_TRUE(state == 'S' || state == 'R') << "the process without the mark is left " << state;
}

// The processes the mark ends are no part of their parents' tree: a parent
// that follows its child's stops (process::Command::follow_stops, as the
// ssh launcher runs ssh) sees the child the mark ends die, rather than stop
// and be left stopped itself; it runs on, with the rest of the tree of
// another mark it belongs to, until that mark ends them.
TEST(ProcessMark, AParentFollowingStopsSeesItsChildEndAndAnotherMarksTreeRunsOn) {
  TempDir dir;
  ProcessMark mark;
  ProcessMark other;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // Reports the signal that ended its marked child, then waits to be
    // ended itself.
    process::Command sibling;
    sibling.name = "/bin/sh";
    sibling.args = {"-c", "exec " + Writer(dir.Path(), "sibling")};
    auto running = process::Start(ctx::Background(), sibling);
    process::Command child;
    child.name = "/bin/sh";
    child.args = {"-c", "exec " + Writer(dir.Path(), "child")};
    child.follow_stops = true;
    mark.Mark(child);
    auto ran = process::Run(ctx::Background(), std::move(child));
    std::shared_ptr<const process::ExitError> exit;
    if (!ran) exit = errors::As<process::ExitError>(ran.error());
    const char sig = char(running && exit ? exit->status.signal : 0);
    if (::write(report[1], &sig, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  sysfd::Fd reports(report[0]);
  other.AddRoot(parent);
  const std::vector<std::string> names = {"child", "sibling"};
  std::vector<sysfd::Fd> writers = AwaitWriters(dir.Path(), names);
  const fs::path sibling_file = dir.Path() / "sibling.pid";
  const pid_t sibling = fs::exists(sibling_file) ? pid_t(std::stol(ReadFile(sibling_file))) : 0;

  mark.EndAll();
  struct Parent {
    bool reported;
    char state;
  };
  const Parent seen = SettleWithin(
      ctx::Background(),
      [&] {
        pollfd p{reports.get(), POLLIN, 0};
        return Parent{::poll(&p, 1, 0) > 0, ProcessState(parent)};
      },
      [](const Parent& p) { return p.reported || p.state == 'T' || p.state == 'Z'; });
  char sig = 0;
  EXPECT_TRUE(seen.reported && ::read(reports.get(), &sig, 1) == 1)
      << "the parent did not see its child end; it is left in state " << seen.state;
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_TRUE(PidfdEnded(writers[0])) << "the marked child is left running";
  for (const pid_t pid : {parent, sibling}) {
    const char state = ProcessState(pid);
    EXPECT_TRUE(state == 'S' || state == 'R') << pid << " of the other mark is left " << state;
  }

  other.EndAll();
  ExpectEnded(writers, names);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// So does such a parent in this process, a thread's wait for the child it
// started: were it to stop itself, this process would stop, and the
// mark's ending with it.
TEST(ProcessMark, AWaitOfThisProcessFollowingStopsSeesItsChildEnd) {
  TempDir dir;
  ProcessMark mark;
  process::Command child;
  child.name = "/bin/sh";
  child.args = {"-c", "exec " + Writer(dir.Path(), "child")};
  child.follow_stops = true;
  mark.Mark(child);
  std::optional<errors::Result<process::Output>> ran;
  std::thread waiter([&] { ran = process::Run(ctx::Background(), std::move(child)); });
  const std::vector<std::string> names = {"child"};
  std::vector<sysfd::Fd> writers = AwaitWriters(dir.Path(), names);
  mark.EndAll();
  ExpectEnded(writers, names);
  waiter.join();
  ASSERT_TRUE(ran.has_value());
  ASSERT_FALSE(*ran);
  auto exit = errors::As<process::ExitError>(ran->error());
  ASSERT_TRUE(exit) << ran->error().Message();
  EXPECT_EQ(exit->status.signal, SIGKILL);
}

// A tree that goes on starting processes while it is ended leaves none of
// them running: the root, which carries no mark, starts a program with a
// cleared environment, found only below it, every hundredth of a second (a
// hundred at most, should the mark fail to end it), so that one starts
// while the mark reads /proc.
TEST(ProcessMark, EndsATreeThatKeepsStartingProcesses) {
  TempDir dir;
  const fs::path fifo = dir.Path() / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path started_file = dir.Path() / "started";
  const std::string script = (dir.Path() / "waits").string();
  WriteFile(script, ": >'" + started_file.string() + "'\nread line <'" + fifo.string() + "'\n",
            0700);
  ProcessMark mark;
  process::Command root;
  root.name = "/bin/sh";
  root.args = {"-c", "i=0; while [ $i -lt 100 ]; do /usr/bin/env -i /bin/sh '" + script +
                         "' & i=$((i+1)); /bin/sleep 0.01; done; wait"};
  auto started = process::Start(ctx::Background(), root);
  ASSERT_TRUE(started) << started.error().Message();
  mark.AddRoot(started->Pid());
  SettleWithin(
      ctx::Background(), [&] { return fs::exists(started_file); },
      [](bool there) { return there; });

  mark.EndAll();
  const std::vector<pid_t> left = ProcessesRunningScript(script);
  EXPECT_TRUE(left.empty()) << left.size() << " of the root's programs are left running";
  for (const pid_t pid : left) SignalPidfd(OpenPidfd(pid), SIGKILL);
  auto root_end = started->Wait();
  ASSERT_FALSE(root_end);
  auto exit = errors::As<process::ExitError>(root_end.error());
  ASSERT_TRUE(exit) << root_end.error().Message();
  EXPECT_EQ(exit->status.signal, SIGKILL);
}

// What a session left running, in the background or in a session of its
// own, ends with the server that ran it: sshd and dropbear start every
// connection in a session of their own and keep nothing of a session that
// returned, so neither their process group nor their tree holds it.
TEST(ProcessMark, SshServersEndWhatTheirSessionsLeftRunning) {
  TempDir dir;
  std::unique_ptr<SshdServer> sshd;
  std::unique_ptr<DropbearServer> dropbear;
  const std::vector<std::string> names = {"background", "own-session"};
  const std::string command = LeaveWriters(dir.Path(), names[0], names[1]);
  for (const char* name : {"sshd", "dropbear"}) {
    SCOPED_TRACE(name);
    const bool is_sshd = std::string(name) == "sshd";
    if (is_sshd ? !SshdServer::Available() : !DropbearServer::Available()) continue;
    std::vector<std::string> args;
    if (is_sshd) {
      sshd = std::make_unique<SshdServer>();
      ASSERT_NO_FATAL_FAILURE(sshd->Start());
      args = sshd->ClientArgs();
    } else {
      dropbear = std::make_unique<DropbearServer>();
      ASSERT_NO_FATAL_FAILURE(dropbear->Start());
      args = {"-F",       "/dev/null",
              "-o",       "BatchMode=yes",
              "-o",       "IdentitiesOnly=yes",
              "-o",       "IdentityAgent=none",
              "-o",       "StrictHostKeyChecking=no",
              "-o",       "UserKnownHostsFile=/dev/null",
              "-i",       dropbear->ClientKeyPath().string(),
              "-p",       std::to_string(dropbear->Port()),
              "-l",       dropbear->User(),
              "127.0.0.1"};
    }
    for (const std::string& n : names) fs::remove(dir.Path() / (n + ".pid"));
    args.push_back(command);
    process::Command ssh;
    ssh.name = "/usr/bin/ssh";
    ssh.args = args;
    ssh.stderr_sink = process::Sink::Capture();
    auto ran =
        process::Run(ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60)).first, ssh);
    ASSERT_TRUE(ran) << ran.error().Message();
    std::vector<sysfd::Fd> writers = AwaitWriters(dir.Path(), names);
    if (is_sshd) {
      sshd->Stop();
    } else {
      dropbear->Stop();
    }
    ExpectEnded(writers, names);
  }
}

// What the pty program left running when it returned ends with it.
TEST(ProcessMark, APtyProgramEndsWithWhatItLeftRunning) {
  TempDir dir;
  const std::vector<std::string> names = {"background", "own-session"};
  std::vector<sysfd::Fd> writers;
  {
    PtyProgram program("/bin/sh", {"-c", LeaveWriters(dir.Path(), names[0], names[1])},
                       PtyOptions().WithoutTerminal());
    writers = AwaitWriters(dir.Path(), names);
    EXPECT_TRUE(program.Wait());
  }
  ExpectEnded(writers, names);
}

}  // namespace
}  // namespace vdktest
