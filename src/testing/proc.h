// What /proc tells a test or a benchmark about processes it started and
// about its own descriptors: a process's children, its resident-size
// figures, threads, open descriptors and CPU time, and this process's TCP
// sockets by their peer's port. Processes come and go while they are read:
// a process that is gone reads as absent, never as a failure. Linux only.
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vdktest {

// The processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent);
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
