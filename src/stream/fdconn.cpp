#include "stream/fdconn.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "errors/syserr.h"

namespace stream {

namespace {
errors::Error OpError(const char* op, int code) {
  return errors::Errorf("%s: %w", op, errors::FromErrno(code));
}
}  // namespace

errors::Result<std::shared_ptr<FdConn>> FdConn::FromSocket(int fd) {
  sysfd::Fd owned(fd);
  sysfd::Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return errors::Fail(OpError("eventfd", errno));
  return std::shared_ptr<FdConn>(new FdConn(std::move(owned), sysfd::Fd(), true, std::move(wake)));
}

errors::Result<std::shared_ptr<FdConn>> FdConn::FromPipes(int read_fd, int write_fd) {
  sysfd::Fd r(read_fd), w(write_fd);
  sysfd::Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return errors::Fail(OpError("eventfd", errno));
  return std::shared_ptr<FdConn>(new FdConn(std::move(r), std::move(w), false, std::move(wake)));
}

FdConn::FdConn(sysfd::Fd fd, sysfd::Fd pipe_write, bool socket, sysfd::Fd wake)
    : fd_(std::move(fd)),
      pipe_write_(std::move(pipe_write)),
      socket_(socket),
      wake_(std::move(wake)) {}

FdConn::~FdConn() { (void)Close(); }

bool FdConn::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void FdConn::Leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

bool FdConn::WaitReady(int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;  // let the read or write itself report the trouble
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

IOResult FdConn::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (!Enter()) return {0, ErrClosed()};
  IOResult out;
  for (;;) {
    if (!WaitReady(fd_.get(), POLLIN)) {
      out.err = ErrClosed();
      break;
    }
    ssize_t n = socket_ ? recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT)
                        : read(fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      out.n = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      out.err = ErrEOF();
      break;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    out.err = OpError("read", errno);
    break;
  }
  Leave();
  return out;
}

// A pipe write with SIGPIPE held back on this thread, so a reader that has
// gone gives EPIPE instead of ending the process. A SIGPIPE raised by this
// write is taken off the thread before the mask is restored.
ssize_t FdConn::WritePipe(const char* p, size_t n) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  // After POLLOUT, a pipe takes PIPE_BUF bytes without blocking.
  ssize_t w = write(pipe_write_.get(), p, std::min<size_t>(n, PIPE_BUF));
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

IOResult FdConn::Write(std::span<const char> buf) {
  if (!Enter()) return {0, ErrClosed()};
  IOResult out;
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = WriteFd();
    if (write_closed_) out.err = OpError("write", EPIPE);
    writing_ = true;
  }
  while (!out.err && out.n < buf.size()) {
    if (!WaitReady(fd, POLLOUT)) {
      out.err = ErrClosed();
      break;
    }
    const char* p = buf.data() + out.n;
    const size_t left = buf.size() - out.n;
    ssize_t n = socket_ ? send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : WritePipe(p, left);
    if (n >= 0) {
      out.n += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    out.err = OpError("write", errno);
  }
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (write_closed_) CloseWriteFdLocked();
  }
  Leave();
  return out;
}

void FdConn::CloseWriteFdLocked() {
  if (!socket_ && !writing_) pipe_write_.Reset();
}

errors::Status FdConn::CloseWrite() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::Fail(ErrClosed());
  if (write_closed_) return {};
  write_closed_ = true;
  if (socket_) {
    if (shutdown(fd_.get(), SHUT_WR) != 0) return errors::Fail(OpError("shutdown", errno));
    return {};
  }
  CloseWriteFdLocked();
  return {};
}

errors::Status FdConn::WithFd(const std::function<errors::Status(int fd)>& fn) {
  if (!Enter()) return errors::Fail(ErrClosed());
  auto s = fn(fd_.get());
  Leave();
  return s;
}

errors::Status FdConn::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return errors::Fail(ErrClosed());
  closed_ = true;
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which
  // needs 2^64 - 1 writes.
  (void)!::write(wake_.get(), &one, sizeof one);
  idle_.wait(lock, [&] { return active_ == 0; });
  fd_.Reset();
  pipe_write_.Reset();
  wake_.Reset();
  return {};
}

}  // namespace stream
