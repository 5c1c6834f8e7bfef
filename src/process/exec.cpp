// Replacing the current program. Everything that can be checked is checked
// before anything changes; what execve needs changed (directory, signal mask,
// SIGPIPE) is put back when it fails, so a failed Exec leaves the program as
// it was.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "errors/syserr.h"
#include "process/internal.h"
#include "process/process.h"
#include "sysfd/sysfd.h"

namespace process {

errors::Status Exec(const Command& cmd) {
  if (auto st = detail::Validate(cmd); !st) return st;
  std::vector<std::string> env = detail::FinalEnv(cmd);
  if (!cmd.dir.empty()) {
    if (auto st = detail::CheckDir(cmd.dir); !st) return st;
  }
  auto path = detail::Resolve(cmd.name, detail::SearchPath(env), cmd.dir);
  if (!path) return errors::Fail(path.error());
  std::vector<char*> argv = detail::Argv(cmd);
  std::vector<char*> envp = detail::CStrings(env);

  sysfd::Fd old_dir;
  if (!cmd.dir.empty()) {
    old_dir = sysfd::Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!old_dir) return errors::Fail(errors::PathErrno("open", ".", errno));
    if (::chdir(cmd.dir.c_str()) != 0) {
      return errors::Fail(errors::PathErrno("chdir", cmd.dir, errno));
    }
  }
  // The new program starts with no signal blocked and SIGPIPE at its
  // default, as Start gives children (exec keeps both otherwise).
  sigset_t none, old_mask;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old_mask);
  struct sigaction dfl {
  }, old_pipe{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, nullptr, &old_pipe);
  const bool pipe_ignored = old_pipe.sa_handler == SIG_IGN;
  if (pipe_ignored) ::sigaction(SIGPIPE, &dfl, nullptr);

  ::execve(path->c_str(), argv.data(), envp.data());
  const int err = errno;

  if (pipe_ignored) ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (old_dir && ::fchdir(old_dir.get()) != 0) {
    // Nothing better to do: the error below is the one that matters.
  }
  return errors::Fail(detail::ProgramSysError("exec", *path, err));
}

}  // namespace process
