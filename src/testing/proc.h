// What /proc tells a test or a benchmark about processes it started and
// about its own descriptors: a process's children, its resident-size
// figures, threads, open descriptors and CPU time, and this process's TCP
// sockets by their peer's port; pidfds, which name one process however its
// number is reused. Processes come and go while they are read: a process
// that is gone reads as absent, never as a failure. Linux only. Safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sysfd/sysfd.h"

namespace vdktest {

// What /proc/PID/stat says of a process.
struct ProcessStat {
  pid_t pid = 0;  // 0 when the process is gone
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = 0;  // as ProcessState
  // When it started, in clock ticks after boot: a process's number is
  // handed out again once it has been reaped, the number and its start
  // time never.
  uint64_t start = 0;
};
// What /proc/PID/stat says of the process; a pid of 0 when it is gone.
ProcessStat StatOfProcess(pid_t pid);
// That of every process there is, read in one pass.
std::vector<ProcessStat> AllProcessStats();
// The state letter (as ProcessState) of each thread of the process; ""
// when it is gone.
std::string ThreadStates(pid_t pid);
// The signals pending for the process, for all its threads or for its
// first (ShdPnd, SigPnd), as a mask: bit n-1 for signal n; 0 when it is
// gone.
uint64_t PendingSignals(pid_t pid);

// Where the system's handing out of process numbers stands: the number
// last handed out in this process's pid namespace (0 when the system does
// not say), and how many processes and threads it has started since boot.
struct PidCursor {
  pid_t last = 0;
  uint64_t started = 0;
};
PidCursor ReadPidCursor();
// The numbers handed out after from up to to, in the order they were
// handed out: any process started meanwhile has one of them (the others are
// free again, or threads', or taken by processes older than from).
// nullopt when that cannot be told (a cursor without its number, or so
// many starts between them that the numbers may have gone all the way
// round), or when there are more than most of them.
std::optional<std::vector<pid_t>> PidsHandedOutBetween(const PidCursor& from, const PidCursor& to,
                                                       size_t most);

// The processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent);
// The processes whose parent is one of parents, read in one pass.
std::vector<pid_t> ChildrenOf(const std::vector<pid_t>& parents);
// The parent of the process; 0 when it is gone.
pid_t ParentOf(pid_t pid);
// Every process below root: its children, theirs, and so on.
std::vector<pid_t> DescendantsOf(pid_t root);
// The first process below root that runs program (a program of its file
// name; sh and env exec into it); 0 while there is none.
pid_t DescendantRunning(pid_t root, const std::string& program);
// The processes that run the script at path (an executable with a "#!"
// line, which the system runs as "INTERPRETER PATH ARGS..."), of any
// parent: a script a program started and left running is its init's child.
// Ended processes are left out (a zombie has no command line).
std::vector<pid_t> ProcessesRunningScript(const std::string& path);
// The processes with arg among their arguments (the words after the
// program's own name), of any parent, zombies left out: a program another
// one started and left running (a ProxyCommand ssh hung up) is found by an
// argument the test gave it.
std::vector<pid_t> ProcessesWithArgument(const std::string& arg);
// Whether the environment of the process holds entry ("NAME=VALUE",
// whole). The environment is the one the process was started with
// (/proc/PID/environ): a variable it sets or unsets later changes nothing
// there. A zombie has none; nor, to a reader that is not root, has a
// process of another user or one that made itself undumpable. False when
// the process is gone.
bool HasEnvironmentEntry(pid_t pid, const std::string& entry);
// A pidfd of the process (pidfd_open): it names that process alone, so a
// signal sent through it never reaches another process that took its number
// once it was reaped. Invalid when there is no such process.
sysfd::Fd OpenPidfd(pid_t pid);
// Whether the process pidfd names has ended (exited: a zombie has), waiting
// up to wait for it. An invalid pidfd names no process that runs: true.
bool PidfdEnded(const sysfd::Fd& pidfd,
                std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// Sends sig through the pidfd (pidfd_send_signal); false when the system
// refuses (the process is gone, or not ours to signal).
bool SignalPidfd(const sysfd::Fd& pidfd, int sig);
// The state letter of the process ("R" running, "S" asleep, "T" stopped,
// "Z" ended and not yet reaped, ...); '\0' when it is gone.
char ProcessState(pid_t pid);
// The processes of the process group that have not ended (zombies left
// out: an orphan's reaping is up to whoever inherits it).
std::vector<pid_t> GroupMembers(pid_t pgid);
// A "Vm...:" figure of /proc/PID/status ("VmHWM:", the peak resident size;
// "VmRSS:", the current one) in KiB; 0 when the process is gone.
double StatusKiB(pid_t pid, const std::string& key);
// The lines of /proc/PID/maps: the process's mappings (a thread's stack and
// its guard page among them until the thread is joined); 0 when it is gone.
int MappingCount(pid_t pid);
// The threads of the process that have not ended ("Threads:" of
// /proc/PID/status); 0 when it is gone. An ended thread not yet joined is
// not among them: its stack is, among the mappings.
int ThreadCount(pid_t pid);
// The descriptors the process has open (the entries of /proc/PID/fd); 0
// when it is gone.
int DescriptorCount(pid_t pid);
// The user and system CPU seconds the process has used so far (a child not
// yet waited for, which RUSAGE_CHILDREN does not count); 0 when it is gone.
double CpuSeconds(pid_t pid);
// This process's descriptors that are TCP sockets connected to a peer on
// port (of any address).
std::vector<int> OwnSocketsWithPeerPort(uint16_t port);

}  // namespace vdktest
