#include "sigend/sigend.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "sysfd/sysfd.h"

namespace sigend {

namespace {

using Clock = std::chrono::steady_clock;

// Never a signal's number: tells the thread to end, or to take up the
// descriptors it watches anew.
constexpr unsigned char kQuit = 0;
constexpr unsigned char kRewatch = 255;

// How long Settle waits for the thread at most.
constexpr int kSettleMs = 2000;

// How long a signalled thread is held while the watch ends the process
// at once: long enough for the clean-up, short enough that the thread
// still goes on should the clean-up wait for a lock it holds.
constexpr int kHoldMs = 2000;

// Shared with the handler, so lock-free atomics only. g_write_fd is -1
// while no watch lives. g_sent counts the signals written to the pipe,
// g_handled those the thread has taken without ending the process.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_caught{0};
std::atomic<int> g_scopes{0};
std::atomic<unsigned> g_sent{0}, g_handled{0};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd < 0) return;
  const unsigned mine = g_sent.fetch_add(1) + 1;
  const auto b = static_cast<unsigned char>(sig);
  // Non-blocking: with the pipe full, the signals before this one are
  // still to be read and the run is ending already.
  if (::write(fd, &b, 1) == 1 && g_scopes.load() == 0) {
    // The process ends at once, and this thread would have ended where the
    // signal found it: it does not go on (to report the write that broke
    // the pipe, say) while the watch cleans up.
    const timespec ms{0, 1'000'000};
    for (int i = 0; i < kHoldMs && static_cast<int>(g_handled.load() - mine) < 0; ++i) {
      ::nanosleep(&ms, nullptr);
    }
  }
  errno = saved;
}

bool Ignored(const struct sigaction& sa) {
  return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

bool Ours(const struct sigaction& sa) {
  return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == OnSignal;
}

// The process-wide watch. The thread never takes mu, so the last watch
// joins it under mu.
struct WatchState {
  std::mutex mu;
  int users = 0;
  std::function<void()> cleanup;  // set before the thread starts, reset after it ended
  sysfd::Fd read, write;
  std::thread thread;
  std::array<struct sigaction, kEndSignals.size()> old{};
  std::array<bool, kEndSignals.size()> installed{};
};

WatchState& TheWatch() {
  static auto* w = new WatchState();  // never destroyed: signals may come until the end
  return *w;
}

// The descriptors whose hang-up the thread takes for SIGHUP; the thread
// takes this lock, never mu.
struct Closers {
  std::mutex mu;
  std::vector<int> fds;

  static Closers& Get() {
    static auto* c = new Closers();
    return *c;
  }
};

void RunCleanup() {
  const std::function<void()>& cleanup = TheWatch().cleanup;
  if (cleanup) cleanup();
}

[[noreturn]] void EndNow(int sig) {
  RunCleanup();
  EndBy(sig);
}

}  // namespace

// The live scopes; the thread calls their stops under mu, so a destroyed
// scope is never called.
struct Scopes {
  std::mutex mu;
  std::vector<InOrder*> live;

  static Scopes& Get() {
    static auto* s = new Scopes();
    return *s;
  }

  // Handles one caught signal on the watch's thread; returns the bound it
  // sets (zero for none). Ends the process when no scope lives.
  std::chrono::milliseconds Take(int sig) {
    std::unique_lock lock(mu);
    if (live.empty()) {
      lock.unlock();
      EndNow(sig);
    }
    bool ordinary = true;
    std::chrono::milliseconds bound{0};
    for (const InOrder* s : live) {
      const std::vector<int>& o = s->options_.ordinary;
      ordinary = ordinary && std::find(o.begin(), o.end(), sig) != o.end();
      if (s->options_.bound.count() > 0 && (bound.count() == 0 || s->options_.bound < bound)) {
        bound = s->options_.bound;
      }
    }
    if (!ordinary) {
      int none = 0;
      g_caught.compare_exchange_strong(none, sig);
    }
    for (InOrder* s : live) s->stop_(sig);
    return ordinary ? std::chrono::milliseconds(0) : bound;
  }
};

namespace {

void Run(int fd) {
  std::optional<Clock::time_point> deadline;
  auto take = [&deadline](int sig) {
    const std::chrono::milliseconds bound = Scopes::Get().Take(sig);
    if (bound.count() > 0 && !deadline) deadline = Clock::now() + bound;
  };
  std::vector<pollfd> polled;
  while (true) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    polled.assign(1, pollfd{fd, POLLIN, 0});
    {
      Closers& c = Closers::Get();
      std::lock_guard lock(c.mu);
      // No event asked for: a hang-up or an error is always reported, and
      // the data waiting on them is not the watch's.
      for (int closer : c.fds) polled.push_back(pollfd{closer, 0, 0});
    }
    const int n = ::poll(polled.data(), polled.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (deadline && Clock::now() >= *deadline) EndNow(g_caught.load());
      continue;
    }
    bool hung_up = false;
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      hung_up = hung_up || (polled[i].revents & (POLLHUP | POLLERR)) != 0;
      // Closed by the program itself: nothing more to learn from it.
      Closers& c = Closers::Get();
      std::lock_guard lock(c.mu);
      c.fds.erase(std::remove(c.fds.begin(), c.fds.end(), polled[i].fd), c.fds.end());
    }
    if (hung_up) {
      {
        // One peer behind them all: one hang-up, and the state lasts.
        Closers& c = Closers::Get();
        std::lock_guard lock(c.mu);
        c.fds.clear();
      }
      take(SIGHUP);
    }
    if (polled[0].revents == 0) continue;
    unsigned char buf[64];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == kQuit) return;
      if (buf[i] == kRewatch) continue;
      take(buf[i]);
      g_handled.fetch_add(1);
    }
  }
}

}  // namespace

errors::Result<std::unique_ptr<Watch>> Watch::Start(std::function<void()> cleanup) {
  WatchState& w = TheWatch();
  std::lock_guard lock(w.mu);
  if (w.users > 0) {
    ++w.users;
    return std::unique_ptr<Watch>(new Watch());
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errors::Fail(errors::SyscallErrno("pipe2", errno));
  }
  sysfd::Fd read(fds[0]), write(fds[1]);
  w.cleanup = std::move(cleanup);
  // The thread starts with the signals blocked, so that the handler, which
  // may hold the thread it runs on, never runs on the one that must act.
  sigset_t ends, before;
  sigemptyset(&ends);
  for (int sig : kEndSignals) sigaddset(&ends, sig);
  pthread_sigmask(SIG_BLOCK, &ends, &before);
  errors::Status started = conc::StartThreadInto(w.thread, [fd = read.get()] { Run(fd); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) {
    w.cleanup = nullptr;
    return errors::Fail(errors::Errorf("starting the signal watch: %w", started.error()));
  }
  w.read = std::move(read);
  w.write = std::move(write);
  g_caught.store(0);
  g_write_fd.store(w.write.get());

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kEndSignals.size(); ++i) {
    w.installed[i] = false;
    if (::sigaction(kEndSignals[i], nullptr, &w.old[i]) != 0 || Ignored(w.old[i])) continue;
    w.installed[i] = ::sigaction(kEndSignals[i], &sa, nullptr) == 0;
  }
  w.users = 1;
  return std::unique_ptr<Watch>(new Watch());
}

Watch::~Watch() {
  WatchState& w = TheWatch();
  std::lock_guard lock(w.mu);
  if (--w.users > 0) return;
  for (size_t i = 0; i < kEndSignals.size(); ++i) {
    struct sigaction now {};
    // Whoever changed the action since (ignoring it, say) keeps theirs.
    if (w.installed[i] && ::sigaction(kEndSignals[i], nullptr, &now) == 0 && Ours(now)) {
      ::sigaction(kEndSignals[i], &w.old[i], nullptr);
    }
    w.installed[i] = false;
  }
  g_write_fd.store(-1);
  {
    Closers& c = Closers::Get();
    std::lock_guard closers(c.mu);
    c.fds.clear();
  }
  const unsigned char quit = kQuit;
  while (::write(w.write.get(), &quit, 1) < 0 && errno == EINTR) {
  }
  if (w.thread.joinable()) w.thread.join();
  // A thread still held goes on.
  g_handled.store(g_sent.load());
  w.read.Reset();
  w.write.Reset();
  w.cleanup = nullptr;
}

int Watch::Caught() { return g_caught.load(); }

void Watch::Settle() {
  const unsigned sent = g_sent.load();
  const timespec ms{0, 1'000'000};
  for (int i = 0; i < kSettleMs && static_cast<int>(g_handled.load() - sent) < 0; ++i) {
    ::nanosleep(&ms, nullptr);
  }
}

errors::Status Watch::HangUpWhenClosed(const std::vector<int>& fds) {
  WatchState& w = TheWatch();
  std::lock_guard lock(w.mu);
  if (w.users == 0) return errors::Fail(errors::New("sigend: no watch to hang up"));
  {
    Closers& c = Closers::Get();
    std::lock_guard closers(c.mu);
    c.fds.insert(c.fds.end(), fds.begin(), fds.end());
  }
  // With the pipe full the thread is about to read it and look again.
  const unsigned char rewatch = kRewatch;
  while (::write(w.write.get(), &rewatch, 1) < 0 && errno == EINTR) {
  }
  return {};
}

void Watch::EndIfCaught() {
  const int sig = g_caught.load();
  if (sig == 0) return;
  std::fflush(nullptr);
  EndNow(sig);
}

InOrder::InOrder(std::function<void(int)> stop, InOrderOptions options)
    : stop_(std::move(stop)), options_(std::move(options)) {
  Scopes& s = Scopes::Get();
  std::lock_guard lock(s.mu);
  s.live.push_back(this);
  g_scopes.fetch_add(1);
  if (const int sig = g_caught.load(); sig != 0) stop_(sig);
}

InOrder::~InOrder() {
  Scopes& s = Scopes::Get();
  std::lock_guard lock(s.mu);
  s.live.erase(std::remove(s.live.begin(), s.live.end(), this), s.live.end());
  g_scopes.fetch_sub(1);
}

void EndBy(int sig) {
  if (sig == SIGQUIT || sig == SIGABRT || sig == SIGSEGV || sig == SIGBUS || sig == SIGILL ||
      sig == SIGFPE || sig == SIGSYS || sig == SIGTRAP || sig == SIGXCPU || sig == SIGXFSZ) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace sigend
