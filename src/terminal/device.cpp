#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "errors/syserr.h"
#include "terminal/terminal.h"

namespace terminal {

namespace {

sysfd::Fd OpenDevice(const std::string& path) {
  return sysfd::Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

}  // namespace

errors::Result<std::unique_ptr<File>> File::Open(std::string path) {
  if (!OpenDevice(path)) return errors::Fail(errors::PathErrno("open", path, errno));
  return std::unique_ptr<File>(new File(std::move(path)));
}

errors::Result<int> File::Opened() const {
  std::lock_guard lock(mu_);
  if (!fd_ && err_.IsNil()) {
    fd_ = OpenDevice(path_);
    if (!fd_) err_ = errors::PathErrno("open", path_, errno);
  }
  if (!fd_) return errors::Fail(err_);
  return fd_.get();
}

uintptr_t File::Fd() const {
  auto fd = Opened();
  return static_cast<uintptr_t>(fd ? *fd : -1);
}

errors::Result<size_t> File::Read(const ctx::Context& c, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  auto fd = Opened();
  if (!fd) return errors::Fail(fd.error());
  auto done = c.DoneFd();
  if (!done) return errors::Fail(done.error());
  for (;;) {
    if (c.Done()) return errors::Fail(c.Err());
    pollfd p[2] = {{*fd, POLLIN, 0}, {*done, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallErrno("poll", errno));
    }
    if (p[1].revents != 0) return errors::Fail(c.Err());
    // Readable, hung up or failed: the read tells which.
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return errors::Fail(errors::PathErrno("read", path_, errno));
  }
}

errors::Status File::Write(std::string_view data) {
  auto fd = Opened();
  if (!fd) return errors::Fail(fd.error());
  auto w = sysfd::WriteAll(*fd, data);
  if (w.err != 0) return errors::Fail(errors::PathErrno("write", path_, w.err));
  return {};
}

bool IsTerminal(uintptr_t fd) { return ::isatty(static_cast<int>(fd)) == 1; }

errors::Result<termios> SetNoEcho(uintptr_t fd) {
  termios saved{};
  if (::tcgetattr(static_cast<int>(fd), &saved) != 0) {
    return errors::Fail(errors::SyscallErrno("tcgetattr", errno));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  // Output as the user had it: a prompt written during the read, line feeds
  // and all, lays out as any other text.
  raw.c_oflag = saved.c_oflag;
  if (::tcsetattr(static_cast<int>(fd), TCSANOW, &raw) != 0) {
    return errors::Fail(errors::SyscallErrno("tcsetattr", errno));
  }
  return saved;
}

errors::Status RestoreTerminal(uintptr_t fd, const termios& saved) {
  if (::tcsetattr(static_cast<int>(fd), TCSANOW, &saved) != 0) {
    return errors::Fail(errors::SyscallErrno("tcsetattr", errno));
  }
  return {};
}

}  // namespace terminal
