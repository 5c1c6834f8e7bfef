// Ends every process a test's program started, wherever it went: a program
// left running after the one that started it returned (re-parented to init
// or a subreaper), and one that started a session of its own (setsid),
// which neither the tree of children nor a process group keeps together.
// Stub executables, the sshd and dropbear launchers and the pty program end
// what they started with it.
//
// A ProcessMark is an environment entry of a name of its own
// ("VDKTEST_MARK_<unique>=1"). Given to a program the test starts, it is
// inherited through fork and exec by everything below it, and /proc shows
// it (the environment a program was started with, which later changes of
// its variables leave as it was). EndAll finds the processes that carry it,
// the roots it was given and every process below those: in one look at
// every process, then among the processes started since, by the numbers
// the system handed out meanwhile. Each is stopped (SIGSTOP: a stopped
// process starts nothing more, and its children stay its own) until the
// processes started since the last look have been read, then killed at
// once, and EndAll waits until all have ended. Each is held by a pidfd from
// before it is checked until it has ended, so a process number reused
// meanwhile never leads to another process.
//
// The stop is brief because others see it: a parent that follows its
// child's stops (process::Command::follow_stops, as the ssh launcher runs
// ssh) stops itself on seeing one. Such a parent, when it is no process to
// end (another mark's, or none's), is continued once its child has ended;
// the stop of a child of this process's is taken (waitid) as soon as it is
// there, before a wait of this process's that follows stops, which looks
// only now and then, is likely to see it.
//
// Not found by the mark: a program started with an environment of its
// starter's making (env -i; a server's sessions: sshd passes the mark on
// with SetEnv, dropbear with -e), one that wrote over its environment's
// memory (sshd's process titles) and, for a reader that is not root, one
// that made itself undumpable (vdk, ssh-agent). Such a process is found
// while it is below a process found, or as a root.
//
// Marks are unique on the machine: test programs running side by side never
// end each other's processes. The test process is no subreaper: an orphan is
// reaped by whoever inherits it, and this process's own waits are left as
// they are, but for the stops EndAll takes. Used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "process/process.h"
#include "sysfd/sysfd.h"

namespace vdktest {

class ProcessMark {
 public:
  // A fresh mark.
  ProcessMark();
  ProcessMark(ProcessMark&&) = default;
  ProcessMark& operator=(ProcessMark&&) = default;
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;

  // The variable's name, a valid shell name.
  const std::string& Name() const { return name_; }
  // The environment entry, "NAME=1".
  std::string Entry() const { return name_ + "=1"; }
  // Puts the entry into cmd's environment.
  void Mark(process::Command& cmd) const { cmd.SetEnv(name_, "1"); }

  // Takes pid as a root: EndAll ends it and everything below it, marked or
  // not. pid must be a child of this process not yet waited for, so that
  // its number is surely its own now; later it may be reaped any time. A
  // process already gone is no failure.
  void AddRoot(pid_t pid);

  // Ends every process that carries the mark, the roots that still run and
  // every process below one of those, and returns once all of them have
  // ended (exited; their reaping is up to their parents). Processes this
  // process may not signal are left. What has not ended within 60 s is
  // recorded as a test failure. The roots are dropped.
  void EndAll();

 private:
  std::string name_;
  std::vector<std::pair<pid_t, sysfd::Fd>> roots_;
};

}  // namespace vdktest
