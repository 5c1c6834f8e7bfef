#include "stream/fdconn.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "errors/syserr.h"

namespace stream {

namespace {
errors::Error OpError(const char* op, int code) {
  return errors::Errorf("%s: %w", op, errors::FromErrno(code));
}

// A pipe's own open file description, non-blocking, for the same pipe as
// fd; an empty Fd when fd is no pipe or it cannot be opened again (no
// /proc, a pipe of another user, a write end whose readers have gone).
sysfd::Fd ReopenNonBlocking(int fd, const struct stat& st, bool for_write) {
  if (!S_ISFIFO(st.st_mode)) return {};
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  sysfd::Fd own(::open(path, (for_write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
  struct stat got {};
  if (!own || ::fstat(own.get(), &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino)
    return {};
  return own;
}

// SIGPIPE held back on this thread for one Write of a pipe, so a reader
// that has gone gives EPIPE instead of ending the process. A SIGPIPE the
// writes raised is taken off the thread before the mask is restored; one
// that was pending before stays.
class PipeSignalHold {
 public:
  explicit PipeSignalHold(bool on) : on_(on) {
    if (!on_) return;
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalHold() {
    if (!on_) return;
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;
  void Raised() { raised_ = true; }

 private:
  bool on_;
  bool raised_ = false;
  bool was_pending_ = false;
  sigset_t pipe_set_, old_set_;
};
}  // namespace

FdConn::Mode FdConn::Prepare(sysfd::Fd& fd, bool for_write) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Mode::kPolled;
  if (S_ISSOCK(st.st_mode)) return Mode::kSocket;
  if (S_ISREG(st.st_mode)) return Mode::kFile;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return Mode::kNonBlocking;
  if (sysfd::Fd own = ReopenNonBlocking(fd.get(), st, for_write)) {
    fd = std::move(own);
    return Mode::kNonBlocking;
  }
  return Mode::kPolled;
}

errors::Result<std::shared_ptr<FdConn>> FdConn::FromSocket(int fd) {
  sysfd::Fd owned(fd);
  sysfd::Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return errors::Fail(OpError("eventfd", errno));
  return std::shared_ptr<FdConn>(new FdConn(std::move(owned), Mode::kSocket, sysfd::Fd(),
                                            Mode::kSocket, true, std::move(wake)));
}

errors::Result<std::shared_ptr<FdConn>> FdConn::FromPipes(int read_fd, int write_fd) {
  sysfd::Fd r(read_fd), w(write_fd);
  sysfd::Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return errors::Fail(OpError("eventfd", errno));
  const Mode read_mode = Prepare(r, false);
  const Mode write_mode = Prepare(w, true);
  return std::shared_ptr<FdConn>(
      new FdConn(std::move(r), read_mode, std::move(w), write_mode, false, std::move(wake)));
}

FdConn::FdConn(sysfd::Fd fd, Mode read_mode, sysfd::Fd pipe_write, Mode write_mode, bool socket,
               sysfd::Fd wake)
    : fd_(std::move(fd)),
      read_mode_(read_mode),
      pipe_write_(std::move(pipe_write)),
      write_mode_(write_mode),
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
  const Mode mode = read_mode_;
  for (bool ready = mode != Mode::kPolled;;) {
    if (!ready && !WaitReady(fd_.get(), POLLIN)) {
      out.err = ErrClosed();
      break;
    }
    ssize_t n = mode == Mode::kSocket ? recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT)
                                      : read(fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      out.n = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      out.err = ErrEOF();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ready = false;
      continue;
    }
    out.err = OpError("read", errno);
    break;
  }
  Leave();
  return out;
}

IOResult FdConn::Write(std::span<const char> buf) { return WriteSome(buf, true); }

IOResult FdConn::TryWrite(std::span<const char> buf) {
  // A shared blocking description could block on any write.
  if (write_mode_ == Mode::kPolled) {
    if (!Enter()) return {0, ErrClosed()};
    Leave();
    return {};
  }
  return WriteSome(buf, false);
}

IOResult FdConn::WriteSome(std::span<const char> buf, bool wait) {
  if (!Enter()) return {0, ErrClosed()};
  IOResult out;
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = WriteFd();
    if (write_closed_) out.err = OpError("write", EPIPE);
    writing_ = true;
  }
  const Mode mode = write_mode_;
  PipeSignalHold hold((mode == Mode::kNonBlocking || mode == Mode::kPolled) && !out.err);
  for (bool ready = mode != Mode::kPolled; !out.err && out.n < buf.size();) {
    if (closing_.load(std::memory_order_relaxed) || (!ready && !WaitReady(fd, POLLOUT))) {
      out.err = ErrClosed();
      break;
    }
    const char* p = buf.data() + out.n;
    size_t left = buf.size() - out.n;
    // After POLLOUT, a blocking pipe takes PIPE_BUF bytes without waiting.
    if (mode == Mode::kPolled) left = std::min<size_t>(left, PIPE_BUF);
    ssize_t n = mode == Mode::kSocket ? send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : write(fd, p, left);
    if (n >= 0) {
      out.n += static_cast<size_t>(n);
      ready = mode != Mode::kPolled;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) break;
      ready = false;
      continue;
    }
    if (errno == EPIPE) hold.Raised();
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
  closing_.store(true, std::memory_order_relaxed);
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
