#include "testing/await_ready.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "text/sprintf.h"

namespace vdktest {

namespace {

// Whether the child has ended, leaving it to be waited for.
bool Ended(const process::Process& child) {
  siginfo_t info{};
  const int rc =
      ::waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WEXITED | WNOHANG | WNOWAIT);
  return rc == 0 && info.si_pid != 0;
}

// Polls ready until it holds, the child ends or timeout passes. The answer
// names the awaited state: before its end the child had not got ready
// ("x listened"), or missing said so at the time-out ("x did not listen").
std::string AwaitOrExit(std::optional<process::Process>& child, const std::function<bool()>& ready,
                        const std::string& what, const std::string& missing,
                        std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (child && Ended(*child)) {
      // It may have got ready just before it ended.
      if (ready()) return "";
      auto done = child->Wait();
      child.reset();
      std::string err;
      if (done) {
        err = done->err;
      } else if (auto exit = errors::As<process::ExitError>(done.error())) {
        err = exit->err;
      }
      return text::Sprintf("it ended (%s) before %s: %s",
                           done ? std::string("exit status 0") : done.error().Message(), what, err);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return text::Sprintf("%s after %v", missing, timeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace

bool UnixSocketListens(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

std::string AwaitListeningOrExit(std::optional<process::Process>& child,
                                 const std::filesystem::path& socket,
                                 std::chrono::seconds timeout) {
  return AwaitOrExit(
      child, [&] { return UnixSocketListens(socket); }, socket.string() + " listened",
      socket.string() + " did not listen", timeout);
}

std::string AwaitPathOrExit(std::optional<process::Process>& child,
                            const std::filesystem::path& path, std::chrono::seconds timeout) {
  return AwaitOrExit(
      child, [&] { return std::filesystem::exists(path); }, path.string() + " was there",
      path.string() + " was not there", timeout);
}

}  // namespace vdktest
