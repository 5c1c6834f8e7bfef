#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "errors/syserr.h"

namespace filelock {
namespace {

constexpr std::string_view kErrLockedText = "file is locked";
// The lock file holds nothing; private to the user like every file we keep.
constexpr mode_t kLockFileMode = 0600;

errors::Error NotALockFile(const std::string& path) {
  return errors::Errorf("lock file %s: %w", path, ErrNotALockFile());
}

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lock file opened, and what it is. Never blocking and never through a
// link: a pipe or a device at the name would hang the open or answer for
// another file, so only a regular file is used, or a directory (locked as
// itself; a link to one is followed, as nothing there can block).
errors::Result<sysfd::Fd> OpenLockFile(const std::string& path, bool create, struct stat& st) {
  // Read-only suffices for flock in both modes.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = OpenRetrying(path, kFlags | (create ? O_CREAT : 0));
  if (fd < 0 && (errno == EISDIR || errno == ELOOP)) {
    // EISDIR: a directory cannot be created over; ELOOP: a link.
    const int first = errno;
    fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A link to anything but a directory, a dangling one included.
    if (fd < 0 && first == ELOOP) return errors::Fail(NotALockFile(path));
  }
  if (fd < 0) return errors::Fail(errors::PathErrno("open", path, errno));
  sysfd::Fd owned(fd);
  if (::fstat(owned.get(), &st) != 0) return errors::Fail(errors::PathErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return errors::Fail(NotALockFile(path));
  return owned;
}

// Whether path still names the file that st describes: a holder may remove
// a lock file (as the credential store's clean-up does), and a lock taken
// on the removed file, or on one replaced since, excludes nobody who opens
// the name now.
bool StillNamed(const std::string& path, const struct stat& st) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// How often a lock taken on a file removed meanwhile is taken again on the
// name's new file before the name counts as busy.
constexpr int kRemovedRetries = 8;

std::mutex& NoticeMu() {
  static std::mutex mu;
  return mu;
}
WaitNotice& Notice() {
  static WaitNotice notice;
  return notice;
}
// A copy, so that the notice runs outside the lock.
WaitNotice CurrentNotice() {
  std::lock_guard lock(NoticeMu());
  return Notice();
}

}  // namespace

namespace detail {

errors::Result<Lock> PollUntilTaken(const ctx::Context& c, const std::string& path, Mode mode,
                                    std::chrono::milliseconds first,
                                    std::chrono::milliseconds most) {
  auto interval = first;
  std::optional<std::chrono::steady_clock::time_point> since;
  bool told = false;
  for (;;) {
    if (auto err = c.Err()) return errors::Fail(err);
    auto lock = TryAcquire(path, mode);
    if (lock || !errors::Is(lock.error(), ErrLocked())) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (!since) since = now;
    auto pause = interval;
    if (!told) {
      const auto due = *since + kWaitNoticeAfter;
      if (now >= due) {
        told = true;
        if (WaitNotice notice = CurrentNotice()) notice(path);
      } else {
        // A long poll interval does not put the notice off.
        pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(due - now));
      }
    }
    if (c.WaitFor(pause)) return errors::Fail(c.Err());
    interval = std::min(interval * 2, most);
  }
}

}  // namespace detail

errors::Result<Lock> Lock::Take(const std::string& path, Mode mode, bool create) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    auto fd = OpenLockFile(path, create, st);
    if (!fd) return errors::Fail(fd.error());
    // Owned from here so that every failure path closes it.
    Lock lock(std::move(*fd), path, mode);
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
    if (StillNamed(path, st)) return lock;
    // Removed between our open and our lock: the name is free or someone
    // else's now. Dropping this lock and opening again decides which.
    if (attempt == kRemovedRetries) return errors::Fail(ErrLocked());
  }
}

void SetWaitNotice(WaitNotice notice) {
  std::lock_guard lock(NoticeMu());
  Notice() = std::move(notice);
}

const errors::Error& ErrLocked() {
  static const errors::Error err = errors::New(std::string(kErrLockedText));
  return err;
}

const errors::Error& ErrNotALockFile() {
  static const errors::Error err = errors::New("not a regular file");
  return err;
}

Lock::Lock(Lock&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)), mode_(o.mode_) {}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    (void)Unlock();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    mode_ = o.mode_;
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

errors::Status Lock::Remove() {
  if (!fd_) return errors::Fail(errors::Errorf("remove %s: lock not held", path_));
  // Other shared holders keep this file: without it at the name, the next
  // exclusive taker makes a new one and holds it beside them, and of two
  // shared holders removing at once the later may take that new file.
  if (mode_ != Mode::kExclusive) {
    return errors::Fail(errors::Errorf("remove %s: lock held shared, not exclusive", path_));
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0) return errors::Fail(errors::PathErrno("stat", path_, errno));
  // The name itself, never what a link there points at: a link is not the
  // file locked, and what it names is someone else's.
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::PathErrno("stat", path_, errno));
  }
  // Checked and removed in two steps: only the exclusive holder removes a
  // lock file, so while this one holds it nobody else replaces the name in
  // between.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return {};
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(errors::PathErrno("remove", path_, errno));
  }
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
