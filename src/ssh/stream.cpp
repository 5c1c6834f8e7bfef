#include "ssh/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "errors/syserr.h"

namespace ssh {

const errors::Error& ErrStreamClosed() {
  static const errors::Error e = errors::New("ssh: stream closed");
  return e;
}

namespace {

class FdStream final : public Stream {
 public:
  FdStream(int rfd, int wfd, bool own, int event)
      : rfd_(rfd), wfd_(wfd), own_(own), event_(event) {}

  ~FdStream() override {
    Close();
    if (own_) {
      ::close(rfd_);
      if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
    }
    ::close(event_);
  }

  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    while (true) {
      if (closed_.load()) return errors::Fail(ErrStreamClosed());
      ssize_t n = ::read(rfd_, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return errors::Fail(errors::NewPathError("read", "ssh stream", errors::FromErrno(errno)));
      if (auto w = Wait(c, rfd_, POLLIN); !w) return errors::Fail(w.error());
    }
  }

  errors::Status Write(const ctx::Context& c, ByteView data) override {
    std::lock_guard lock(write_mu_);
    while (!data.empty()) {
      if (closed_.load() || wfd_ < 0) return errors::Fail(ErrStreamClosed());
      ssize_t n = ::send(wfd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) n = ::write(wfd_, data.data(), data.size());
      if (n >= 0) {
        data = data.subspan(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return errors::Fail(errors::NewPathError("write", "ssh stream", errors::FromErrno(errno)));
      if (auto w = Wait(c, wfd_, POLLOUT); !w) return w;
    }
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(event_, &one, sizeof one);
    // Let the peer see the end now; a socket keeps its descriptor until
    // destruction, a pipe's write end is closed once no write uses it.
    if (::shutdown(wfd_, SHUT_RDWR) != 0 && own_ && wfd_ != rfd_) {
      std::lock_guard lock(write_mu_);
      ::close(wfd_);
      wfd_ = -1;
    }
  }

 private:
  errors::Status Wait(const ctx::Context& c, int fd, short events) {
    auto done = c.DoneFd();
    if (!done) return errors::Fail(done.error());
    pollfd fds[3] = {{fd, events, 0}, {event_, POLLIN, 0}, {*done, POLLIN, 0}};
    while (true) {
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0)
        return errors::Fail(errors::NewPathError("poll", "ssh stream", errors::FromErrno(errno)));
      if (fds[1].revents) return errors::Fail(ErrStreamClosed());
      if (c.Done()) return errors::Fail(c.Err());
      return {};
    }
  }

  const int rfd_;
  int wfd_;
  const bool own_;
  const int event_;
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
};

}  // namespace

errors::Result<std::shared_ptr<Stream>> NewFdStream(int read_fd, int write_fd, bool own) {
  for (int fd : {read_fd, write_fd}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return errors::Fail(errors::NewPathError("fcntl", "ssh stream", errors::FromErrno(errno)));
    }
  }
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0)
    return errors::Fail(errors::NewPathError("eventfd", "ssh stream", errors::FromErrno(errno)));
  return std::shared_ptr<Stream>(std::make_shared<FdStream>(read_fd, write_fd, own, event));
}

}  // namespace ssh
