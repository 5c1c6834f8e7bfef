// The reaper behind Spawn: one thread, started with the first spawned child
// and joined when the program's statics are destroyed, that polls the
// children's pidfds and reaps each as it exits. Children still running at
// that point are forgotten rather than killed: they were meant to outlive us.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "process/process.h"
#include "process/state.h"

namespace process {
namespace {

// How often children without a pidfd are checked for their exit.
constexpr int kPollWithoutPidfdMs = 50;

class Reaper {
 public:
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (auto& s : children_) {
      std::lock_guard child_lock(s->mu);
      if (!s->reaped) s->pid = -1;  // forget it: the destructor must not kill it
    }
  }

  errors::Status Adopt(std::unique_ptr<Process::State> s) {
    std::lock_guard lock(mu_);
    if (!wake_) {
      int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return errors::Fail(errors::SyscallErrno("eventfd", errno));
      wake_ = sysfd::Fd(fd);
    }
    if (!thread_.joinable()) {
      if (auto st = conc::StartThreadInto(thread_, [this] { Run(); }); !st) {
        return errors::Fail(errors::Errorf("starting the child reaper: %w", st.error()));
      }
    }
    children_.push_back(std::move(s));
    Wake();
    return {};
  }

 private:
  void Wake() {
    if (!wake_) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool without_pidfd = false;
      fds.clear();
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        std::erase_if(children_, [](const std::unique_ptr<Process::State>& s) {
          std::lock_guard child_lock(s->mu);
          return s->TryReapLocked(/*block=*/false);
        });
        fds.push_back({wake_.get(), POLLIN, 0});
        for (auto& s : children_) {
          if (s->pidfd) {
            fds.push_back({s->pidfd.get(), POLLIN, 0});
          } else {
            without_pidfd = true;
          }
        }
      }
      int rc = ::poll(fds.data(), fds.size(), without_pidfd ? kPollWithoutPidfdMs : -1);
      if (rc < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        uint64_t n = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &n, sizeof n);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Process::State>> children_;
  sysfd::Fd wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: joined in the destructor before the rest goes
};

Reaper& TheReaper() {
  static Reaper r;
  return r;
}

}  // namespace

errors::Result<pid_t> Spawn(Command cmd) {
  if (cmd.stdout_sink.kind == Sink::Kind::kCapture ||
      cmd.stderr_sink.kind == Sink::Kind::kCapture) {
    return errors::Fail(
        errors::Errorf("exec: %q: a spawned child's output cannot be captured", cmd.name));
  }
  // Make the reaper before the child, so that the reaper outlives every
  // child it will hold.
  Reaper& reaper = TheReaper();
  auto p = Start(ctx::Background(), std::move(cmd));
  if (!p) return errors::Fail(p.error());
  pid_t pid = p->Pid();
  if (auto st = reaper.Adopt(std::move(p->s_)); !st) return errors::Fail(st.error());
  return pid;
}

}  // namespace process
