#include <sys/wait.h>

#include <csignal>
#include <string>

#include "process/internal.h"
#include "process/process.h"

namespace process {
namespace {

struct SignalText {
  int sig;
  const char* name;
};

// Names as Go's os/exec prints them, so messages read the same everywhere.
constexpr SignalText kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGSTKFLT, "stack fault"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

}  // namespace

std::string SignalName(int sig) {
  for (const SignalText& s : kSignalNames) {
    if (s.sig == sig) return s.name;
  }
  return "signal " + std::to_string(sig);
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string s = "signal: " + SignalName(signal);
    if (core_dumped) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(code);
}

namespace detail {

ExitStatus FromWaitStatus(int wstatus) {
  ExitStatus st;
  if (WIFEXITED(wstatus)) {
    st.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.code = -1;
    st.signal = WTERMSIG(wstatus);
    st.core_dumped = WCOREDUMP(wstatus);
  } else {
    st.code = -1;  // waitpid without WUNTRACED reports only the two above
  }
  return st;
}

}  // namespace detail
}  // namespace process
