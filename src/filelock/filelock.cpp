#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "errors/syserr.h"

namespace filelock {
namespace {

constexpr std::string_view kErrLockedText = "file is locked";
// The lock file holds nothing; private to the user like every file we keep.
constexpr mode_t kLockFileMode = 0600;

errors::Result<sysfd::Fd> OpenLockFile(const std::string& path, bool create) {
  int fd;
  do {
    // Read-only suffices for flock in both modes.
    fd = ::open(path.c_str(), O_RDONLY | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOCTTY,
                kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EISDIR) {
    // A directory is locked as itself: it can be opened, never created.
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return errors::Fail(errors::PathErrno("open", path, errno));
  return sysfd::Fd(fd);
}

}  // namespace

namespace detail {

errors::Result<Lock> PollUntilTaken(const ctx::Context& c, const std::string& path, Mode mode,
                                    std::chrono::milliseconds first,
                                    std::chrono::milliseconds most) {
  auto interval = first;
  for (;;) {
    if (auto err = c.Err()) return errors::Fail(err);
    auto lock = TryAcquire(path, mode);
    if (lock || !errors::Is(lock.error(), ErrLocked())) return lock;
    if (c.WaitFor(interval)) return errors::Fail(c.Err());
    interval = std::min(interval * 2, most);
  }
}

}  // namespace detail

errors::Result<Lock> Lock::Take(const std::string& path, Mode mode, bool create) {
  auto fd = OpenLockFile(path, create);
  if (!fd) return errors::Fail(fd.error());
  // Owned from here so that every failure path closes it.
  Lock lock(std::move(*fd), path);
  // Never a blocking flock: it cannot be interrupted when a context ends.
  const int op = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(lock.fd_.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return errors::Fail(ErrLocked());
    return errors::Fail(errors::PathErrno("flock", path, errno));
  }
  return lock;
}

const errors::Error& ErrLocked() {
  static const errors::Error err = errors::New(std::string(kErrLockedText));
  return err;
}

Lock::Lock(Lock&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) {}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    (void)Unlock();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
  }
  return *this;
}

Lock::~Lock() { (void)Unlock(); }

errors::Status Lock::Unlock() {
  if (!fd_) return {};
  errors::Error err;
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) err = errors::PathErrno("flock", path_, errno);
  // Not retried on EINTR: on Linux the descriptor is gone whatever close says.
  if (const int e = fd_.Close(); e != 0 && !err) err = errors::PathErrno("close", path_, e);
  if (err) return errors::Fail(err);
  return {};
}

errors::Result<Lock> Acquire(const ctx::Context& c, const std::string& path, Mode mode) {
  // Short first pauses keep a briefly held lock cheap to wait for; the cap
  // keeps a long wait from spinning.
  return detail::PollUntilTaken(c, path, mode, std::chrono::milliseconds(1), kMaxPollInterval);
}

errors::Result<Lock> TryAcquire(const std::string& path, Mode mode) {
  return Lock::Take(path, mode, /*create=*/true);
}

errors::Result<Lock> TryAcquireExisting(const std::string& path, Mode mode) {
  return Lock::Take(path, mode, /*create=*/false);
}

errors::Result<Lock> AcquireContext(const ctx::Context& c, const std::string& path, Mode mode,
                                    std::chrono::milliseconds poll_interval) {
  const auto interval = std::max(poll_interval, std::chrono::milliseconds(1));
  return detail::PollUntilTaken(c, path, mode, interval, interval);
}

}  // namespace filelock
