#include "local/proxycommand/hangup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>

#include "errors/syserr.h"

namespace local::proxycommand {

namespace {

// The write end the handler reports to; -1 while no watch lives.
std::atomic<int> g_hangup_fd{-1};
struct sigaction g_previous {};

constexpr char kHangUp = 'h';
constexpr char kQuit = 'q';

void OnHangUp(int) {
  int saved = errno;
  int fd = g_hangup_fd.load();
  if (fd >= 0) (void)!::write(fd, &kHangUp, 1);
  errno = saved;
}

}  // namespace

errors::Result<std::unique_ptr<HangUpWatch>> HangUpWatch::Start(std::function<void()> on_hangup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallErrno("pipe2", errno));
  std::unique_ptr<HangUpWatch> w(new HangUpWatch());
  w->read_ = sysfd::Fd(fds[0]);
  w->write_ = sysfd::Fd(fds[1]);
  w->on_hangup_ = std::move(on_hangup);
  g_hangup_fd.store(w->write_.get());
  struct sigaction sa {};
  sa.sa_handler = OnHangUp;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &sa, &g_previous) != 0) {
    int e = errno;
    g_hangup_fd.store(-1);
    return errors::Fail(errors::SyscallErrno("sigaction", e));
  }
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

HangUpWatch::~HangUpWatch() {
  ::sigaction(SIGHUP, &g_previous, nullptr);
  g_hangup_fd.store(-1);
  (void)!::write(write_.get(), &kQuit, 1);
  if (thread_.joinable()) thread_.join();
}

void HangUpWatch::Run() {
  while (true) {
    char b = 0;
    ssize_t n = ::read(read_.get(), &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kQuit) return;
    on_hangup_();
  }
}

}  // namespace local::proxycommand
