#include "testing/process_mark.h"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "testing/failure.h"
#include "testing/proc.h"

namespace vdktest {
namespace {

using Clock = std::chrono::steady_clock;

// Ending takes well under a second; the bound only keeps a process the
// system cannot end (stuck in the kernel) from hanging the test.
constexpr auto kEndBound = std::chrono::seconds(60);

// A process held by its pidfd.
struct Held {
  pid_t pid;
  sysfd::Fd fd;
};

bool Holds(const std::vector<Held>& held, pid_t pid) {
  return std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.pid == pid; });
}

// Whether pid is a process of held that has not ended.
bool HoldsRunning(const std::vector<Held>& held, pid_t pid) {
  return std::any_of(held.begin(), held.end(),
                     [&](const Held& h) { return h.pid == pid && !PidfdEnded(h.fd); });
}

// Waits until the process has stopped or ended, or until passes.
void AwaitStopped(const Held& h, Clock::time_point until) {
  while (!PidfdEnded(h.fd) && Clock::now() < until) {
    const char state = ProcessState(h.pid);  // the process's own while it has not ended
    if (state == 'T' || state == 't') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stops every process to end, in rounds: each round takes the roots and the
// marked processes not held yet and the children of those held, and stops
// them; once a round finds none, every process of them is held and stopped,
// and none can have started another since.
std::vector<Held> StopAll(const std::vector<std::pair<pid_t, sysfd::Fd>>& roots,
                          const std::string& entry, Clock::time_point until) {
  std::vector<Held> held;
  std::vector<Held> left;  // not ours to signal
  for (;;) {
    std::vector<Held> found;
    // Holds pid when belongs(pid) holds: the pidfd is taken first and seen
    // running after, so what belongs read of pid was that process's.
    auto take = [&](pid_t pid, auto&& belongs) {
      if (pid == ::getpid() || Holds(held, pid) || Holds(found, pid) || Holds(left, pid)) return;
      sysfd::Fd fd = OpenPidfd(pid);
      if (!fd || !belongs(pid) || PidfdEnded(fd)) return;
      found.push_back({pid, std::move(fd)});
    };
    for (const auto& [pid, fd] : roots) take(pid, [&](pid_t) { return !PidfdEnded(fd); });
    for (pid_t pid : ProcessesWithEnvironmentEntry(entry))
      take(pid, [&](pid_t p) { return HasEnvironmentEntry(p, entry); });
    std::vector<pid_t> parents;
    for (const Held& h : held) parents.push_back(h.pid);
    for (pid_t pid : ChildrenOf(parents))
      take(pid, [&](pid_t p) { return HoldsRunning(held, ParentOf(p)); });
    if (found.empty()) return held;
    for (Held& f : found) {
      // A process gone meanwhile needs nothing more; one not ours to signal
      // is left as it is.
      if (SignalPidfd(f.fd, SIGSTOP)) {
        AwaitStopped(f, until);
        held.push_back(std::move(f));
      } else {
        left.push_back(std::move(f));
      }
    }
  }
}

}  // namespace

ProcessMark::ProcessMark() {
  static std::atomic<uint64_t> made{0};
  uint64_t salt = 0;
  if (::getrandom(&salt, sizeof salt, 0) != sizeof salt) {
    salt = uint64_t(Clock::now().time_since_epoch().count());
  }
  char name[80];
  std::snprintf(name, sizeof name, "VDKTEST_MARK_%x_%llx_%016llx", unsigned(::getpid()),
                static_cast<unsigned long long>(++made), static_cast<unsigned long long>(salt));
  name_ = name;
}

void ProcessMark::AddRoot(pid_t pid) {
  if (sysfd::Fd fd = OpenPidfd(pid)) roots_.emplace_back(pid, std::move(fd));
}

void ProcessMark::EndAll() {
  const auto until = Clock::now() + kEndBound;
  const std::string entry = Entry();
  for (;;) {
    std::vector<Held> held = StopAll(roots_, entry, until);
    if (held.empty()) break;
    for (const Held& h : held) SignalPidfd(h.fd, SIGKILL);
    std::string stuck;
    for (const Held& h : held) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!PidfdEnded(h.fd, std::max(left, std::chrono::milliseconds(0))))
        stuck += " " + std::to_string(h.pid);
    }
    if (!stuck.empty()) {
      detail::RecordFailure("ProcessMark: processes did not end:" + stuck);
      break;
    }
  }
  roots_.clear();
}

}  // namespace vdktest
