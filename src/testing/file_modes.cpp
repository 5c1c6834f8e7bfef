#include "testing/file_modes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vdktest {

std::string InChildBoundByFileModes(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "child: pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return "child: fork failed";
  }
  if (pid == 0) {
    ::close(p[0]);
    std::string out = "child: could not enter a user namespace";
    if (::geteuid() != 0 || ::unshare(CLONE_NEWUSER) == 0) out = body();
    for (size_t off = 0; off < out.size();) {
      const ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int ws = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &ws, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || !WIFEXITED(ws)) return "child: ended by a signal";
  return out;
}

}  // namespace vdktest
