#include "testing/process_mark.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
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

// A shell command that starts a program which writes its pid to
// DIR/NAME.pid and then sleeps, one left running in the background and one
// in a session of its own (setsid -f), and returns at once.
std::string LeaveWriters(const fs::path& dir, const std::string& a, const std::string& b) {
  auto writer = [&](const std::string& name) {
    const std::string file = (dir / name).string();
    return "/bin/sh -c 'echo $$ >\"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\" && exec sleep 1000' '" +
           file + "' </dev/null >/dev/null 2>&1";
  };
  return writer(a) + " & /usr/bin/setsid -f " + writer(b) + "; exit 0";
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
  root.args = {"-c", "/usr/bin/env -i /bin/sh -c '" +
                         std::string("echo $$ >\"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\" && exec "
                                     "sleep 1000' '") +
                         (dir.Path() / "unmarked").string() + "'"};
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
