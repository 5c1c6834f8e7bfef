#include "testing/await_path.h"

#include <sys/wait.h>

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

}  // namespace

std::string AwaitPathOrExit(std::optional<process::Process>& child,
                            const std::filesystem::path& path, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (child && Ended(*child)) {
      if (std::filesystem::exists(path)) return "";
      auto done = child->Wait();
      child.reset();
      std::string err;
      if (done) {
        err = done->err;
      } else if (auto exit = errors::As<process::ExitError>(done.error())) {
        err = exit->err;
      }
      return text::Sprintf("it ended (%s) before %s was there: %s",
                           done ? std::string("exit status 0") : done.error().Message(),
                           path.string(), err);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return text::Sprintf("%s was not there after %v", path.string(), timeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace vdktest
