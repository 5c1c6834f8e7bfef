// The one owning file-descriptor type of the code base: every package that
// holds a descriptor (contexts' eventfds, child pipes, lock files, temporary
// files) keeps it in an Fd, so it is closed exactly once on every path. An
// Fd is used by one thread at a time; moving it hands the descriptor over.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace sysfd {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd (a negative value holds nothing).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor, if any; an error of close is dropped (use Close
  // where it matters).
  void Reset() { (void)Close(); }

  // Closes the descriptor and returns close's errno, or 0. Nothing is held
  // afterwards even when close fails: on Linux the descriptor is gone either
  // way, and closing it again could close one another thread just opened.
  // Not an error when nothing is held.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

  // Gives the descriptor up without closing it; -1 when nothing is held.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after short writes and retrying
// writes interrupted by a signal. Returns how much was written and the errno
// of the write that failed (0 when all of data was written).
struct WriteResult {
  size_t written = 0;
  int err = 0;
};
WriteResult WriteAll(int fd, std::string_view data);

}  // namespace sysfd
