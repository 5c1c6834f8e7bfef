// Waiting for children: one poll loop over the capture pipes, the context's
// descriptor and the child's pidfd, which reads output, stops the child when
// the context ends and reaps it.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "duration/duration.h"
#include "errors/syserr.h"
#include "process/internal.h"
#include "process/process.h"
#include "process/state.h"

namespace process {
namespace {

using sysfd::Fd;

constexpr size_t kReadChunk = 64 * 1024;
// Where the kernel has no pidfd, the loop checks for the child's exit this
// often.
constexpr int kReapPollMs = 10;
// After the child was killed, output still buffered is taken, but a
// grandchild that keeps writing is not waited for: at most this many reads.
constexpr int kMaxDrainReads = 64;

// One read into out (which holds at most limit bytes), never growing it past
// limit + 1 bytes: one byte more than the cap tells "too much" from "exactly
// the cap". False (and fd reset) at end of file or on an error.
bool ReadOnce(Fd& fd, std::string& out, std::vector<char>& buf, size_t limit) {
  size_t want = buf.size();
  if (limit - out.size() < want) want = limit - out.size() + 1;
  ssize_t n = ::read(fd.get(), buf.data(), want);
  if (n > 0) {
    out.append(buf.data(), static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  fd.Reset();
  return false;
}

// Takes what is readable now, up to limit bytes in all, then closes fd.
void Drain(Fd& fd, std::string& out, std::vector<char>& buf, size_t limit) {
  for (int i = 0; fd && i < kMaxDrainReads && out.size() < limit; ++i) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), limit - out.size()));
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  fd.Reset();
}

int MillisUntil(ctx::TimePoint t) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - ctx::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(d, 0, INT_MAX));
}

}  // namespace

namespace detail {

void Feed(std::string data, Fd w, int stop_fd) {
  // A child that exits without reading makes write raise SIGPIPE; blocked
  // here, it stays pending on this thread and vanishes with it, and write
  // reports EPIPE instead of the signal killing the program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  size_t off = 0;
  while (off < data.size()) {
    pollfd p[2] = {{w.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;  // the reader is gone
    ssize_t n = ::write(w.get(), data.data() + off, std::min(data.size() - off, kReadChunk));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace detail

Process::State::~State() {
  on_done.Reset();
  KillAndReap();
  StopFeeder();
}

void Process::State::SendLocked(int sig) {
  if (reaped || pid <= 0) return;
  ::kill(group ? -pid : pid, sig);
}

void Process::State::BeginCancelLocked() {
  // A child that has already exited on its own was not stopped by the
  // context: its own status stands.
  if (cancel_sent || TryReapLocked(/*block=*/false)) return;
  cancel_sent = true;
  cancel_at = ctx::Clock::now();
  SendLocked(cancel.signal);
  if (cancel.signal == SIGKILL) killed = true;
}

void Process::State::BeginCancel() {
  std::lock_guard lock(mu);
  BeginCancelLocked();
}

bool Process::State::TryReapLocked(bool block) {
  if (reaped || pid <= 0) return true;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &ws, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    status = detail::FromWaitStatus(ws);
    reaped = true;
  } else if (r < 0) {
    // ECHILD: reaped elsewhere (SIGCHLD set to SIG_IGN). Nothing left to wait for.
    wait_errno = errno;
    status = ExitStatus{-1, 0, false};
    reaped = true;
  }
  return reaped;
}

ctx::TimePoint Process::State::KillAtLocked() const {
  // A grace of milliseconds::max() means "never escalate": the sum must
  // saturate rather than wrap into the past.
  return duration::SaturatingAdd(cancel_at, cancel.grace);
}

void Process::State::KillAndReap() {
  std::lock_guard lock(mu);
  if (reaped || pid <= 0) return;
  SendLocked(SIGKILL);
  TryReapLocked(/*block=*/true);
}

void Process::State::StopFeeder() {
  if (!feeder.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(feeder_stop.get(), &one, sizeof one);
  feeder.join();
}

void Process::State::FollowStop() {
  siginfo_t info{};
  {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    // Without WEXITED an exit is left for the reaping below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) != 0) return;
    if (info.si_pid != pid || info.si_code != CLD_STOPPED) return;
  }
  const int sig = info.si_status;
  const bool job_stop = sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
  // Stopped here until continued: by the shell's "fg", which continues the
  // whole group, or by a signal to this process alone.
  ::kill(::getpid(), job_stop ? sig : SIGSTOP);
  std::lock_guard lock(mu);
  SendLocked(SIGCONT);
}

void Process::State::Loop(int done_fd) {
  std::vector<char> buf(kReadChunk);
  bool watch_ctx = done_fd >= 0;
  for (;;) {
    bool is_reaped, cancelled, escalate;
    ctx::TimePoint kill_at;
    {
      std::lock_guard lock(mu);
      is_reaped = reaped;
      cancelled = cancel_sent;
      escalate = cancel_sent && !killed;
      kill_at = KillAtLocked();
    }
    if (is_reaped && cancelled) {
      // Killed by us: leftovers of grandchildren are not waited for.
      Drain(out_r, out, buf, max_capture);
      Drain(err_r, err, buf, max_capture);
      return;
    }
    if (is_reaped && !out_r && !err_r) return;

    pollfd p[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, done_i = -1;
    if (out_r) out_i = static_cast<int>(n), p[n++] = {out_r.get(), POLLIN, 0};
    if (err_r) err_i = static_cast<int>(n), p[n++] = {err_r.get(), POLLIN, 0};
    if (watch_ctx) done_i = static_cast<int>(n), p[n++] = {done_fd, POLLIN, 0};
    if (!is_reaped && pidfd) p[n++] = {pidfd.get(), POLLIN, 0};
    int timeout = -1;
    if (!is_reaped) {
      if (!pidfd) timeout = kReapPollMs;
      if (follow_stops) timeout = timeout < 0 ? kFollowStopsPollMs : std::min(timeout, kFollowStopsPollMs);
      if (escalate) {
        int ms = MillisUntil(kill_at);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    if (::poll(p, n, timeout) < 0 && errno != EINTR) {
      // Only EFAULT/EINVAL/ENOMEM: nothing sensible to do but stop the child.
      KillAndReap();
      continue;
    }
    if (out_i >= 0 && p[out_i].revents != 0) ReadOnce(out_r, out, buf, max_capture);
    if (err_i >= 0 && p[err_i].revents != 0) ReadOnce(err_r, err, buf, max_capture);
    if (out.size() > max_capture || err.size() > max_capture) {
      // Nothing more is read: the pipes close, the child (its group) is
      // killed and reaped, and Wait reports the overflow.
      over_limit = out.size() > max_capture ? "stdout" : "stderr";
      out_r.Reset();
      err_r.Reset();
      KillAndReap();
      return;
    }

    if (follow_stops) FollowStop();
    std::lock_guard lock(mu);
    // Reap first: a child that has exited on its own by the time the
    // context ends was not stopped by it.
    TryReapLocked(/*block=*/false);
    if (done_i >= 0 && p[done_i].revents != 0) {
      watch_ctx = false;
      if (reaped) {
        // The child finished on its own; only a grandchild keeps the output
        // open. Stop waiting for it.
        Drain(out_r, out, buf, max_capture);
        Drain(err_r, err, buf, max_capture);
        return;
      }
      BeginCancelLocked();
    }
    if (!reaped && cancel_sent && !killed && ctx::Clock::now() >= KillAtLocked()) {
      SendLocked(SIGKILL);
      killed = true;
    }
  }
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process old(std::move(*this));  // kills and reaps what this held, as destruction would
    s_ = std::move(o.s_);
  }
  return *this;
}
Process::~Process() = default;  // State's destructor kills and reaps an unwaited child

pid_t Process::Pid() const { return s_ ? s_->pid : -1; }

errors::Status Process::Signal(int sig) {
  if (!s_) return errors::Fail(ErrFinished());
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return errors::Fail(ErrFinished());
  if (::kill(s_->pid, sig) != 0) return errors::Fail(errors::SyscallErrno("kill", errno));
  return {};
}

errors::Result<Output> Process::Wait() {
  if (!s_ || s_->waited) return errors::Fail(ErrFinished());
  State& s = *s_;
  s.waited = true;
  auto done_fd = s.c.DoneFd();
  if (!done_fd) {
    // Without the descriptor the context's end would go unseen: stop the
    // child now rather than wait for it unwatched.
    s.on_done.Reset();
    s.KillAndReap();
    s.StopFeeder();
    return errors::Fail(done_fd.error());
  }
  s.Loop(*done_fd);
  s.on_done.Reset();
  s.StopFeeder();
  s.out_r.Reset();
  s.err_r.Reset();
  s.pidfd.Reset();

  if (s.wait_errno != 0) {
    return errors::Fail(errors::SyscallErrno("wait", s.wait_errno));
  }
  if (s.over_limit != nullptr) {
    return errors::Fail(errors::Errorf("%w: %s passed %d bytes", ErrOutputTooLarge(), s.over_limit,
                                       static_cast<int64_t>(s.max_capture)));
  }
  // Only SIGKILL (sent first or escalated to) cannot be answered by an exit
  // code: a child killed after the context ended shows the signal, and an
  // exit code means it was already on its way out on its own, whose status
  // then stands, as when it was reaped before the context ended.
  const bool ended_by_us = s.cancel_sent && (s.status.signal != 0 || s.cancel.signal != SIGKILL);
  if (ended_by_us) {
    errors::Error cause = s.c.Err();
    return errors::Fail(errors::MakeWithMessage(
        ExitError{s.status, std::move(s.out), std::move(s.err)}, cause.Message(), {cause}));
  }
  if (!s.status.Success()) {
    return errors::Fail(errors::Make(ExitError{s.status, std::move(s.out), std::move(s.err)}));
  }
  return Output{s.status, std::move(s.out), std::move(s.err)};
}

}  // namespace process
