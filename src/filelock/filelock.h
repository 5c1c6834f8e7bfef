// Advisory whole-file locks between processes (flock(2)): the state lock file
// that serialises logins, the ".lock" files beside known_hosts and key files,
// the export lock. A lock belongs to one open of the lock file, so two Locks
// on one path conflict even inside one process. The lock file is created when
// missing (mode 0600) and never deleted by a wait or a release: removing it
// while another holds it would let two holders in at once, so a caller that
// wants it gone removes it through its own Lock held exclusively
// (Lock::Remove); a lock is taken only while the name still names the file
// locked, so a holder's removal never lets a waiter hold the removed file.
// A lock file is a regular file, opened without blocking and never through
// a link: anything else at the name (a pipe, a device, a link, a socket) is
// refused with ErrNotALockFile. An existing directory may be the lock file
// too (a store directory locked as a whole; through a link as well, since
// nothing there can block). A Lock is used by one thread at a time; the
// functions are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "ctx/ctx.h"
#include "duration/duration.h"
#include "errors/errors.h"
#include "sysfd/sysfd.h"

namespace filelock {

enum class Mode {
  kExclusive,  // one holder, no shared holders
  kShared,     // any number of shared holders, no exclusive one
};

// TryAcquire's error when another open of the file holds a conflicting lock:
// "file is locked". Compare with errors::Is.
const errors::Error& ErrLocked();

// The cause ("not a regular file") of the error "lock file <path>: not a
// regular file" for a name that holds something else than a regular file
// or a directory. Compare with errors::Is.
const errors::Error& ErrNotALockFile();

// A held lock. Move-only; destroying it (or Unlock) releases the lock and
// closes the file. A default-constructed or moved-from Lock holds nothing.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  bool Held() const { return static_cast<bool>(fd_); }
  const std::string& Path() const { return path_; }

  // Releases the lock and closes the file. Fails when the system reports an
  // error releasing or closing; the lock is gone either way (closing the
  // last descriptor always drops an flock). Not an error when nothing is
  // held.
  errors::Status Unlock();

  // Removes the lock file's name while this lock is held exclusively, so
  // that nobody takes this file once it is let go: whoever opened it
  // meanwhile finds the name no longer names it and takes the name's new
  // file. The lock stays held until Unlock. Only the exclusive holder
  // removes a lock file; a removal by anyone else, a shared holder too, lets
  // a second holder in beside the first (an exclusive one beside the shared
  // ones that remain). Not an error when the name is gone already or names
  // another file now, which is left alone. Fails with "remove <path>: lock
  // not held" when nothing is held, with "remove <path>: lock held shared,
  // not exclusive" for a shared lock (the file stays, the lock still held),
  // or with the system's error ("stat <path>: ...", "remove <path>: ...").
  errors::Status Remove();

 private:
  friend errors::Result<Lock> TryAcquire(const std::string& path, Mode mode);
  friend errors::Result<Lock> TryAcquireExisting(const std::string& path, Mode mode);
  static errors::Result<Lock> Take(const std::string& path, Mode mode, bool create);
  Lock(sysfd::Fd fd, std::string path, Mode mode)
      : fd_(std::move(fd)), path_(std::move(path)), mode_(mode) {}

  sysfd::Fd fd_;
  std::string path_;
  Mode mode_ = Mode::kExclusive;  // what fd_ holds; Remove needs kExclusive
};

// Takes the lock, waiting while another holder keeps a conflicting one, until
// c ends. Fails with c.Err() when c ends first (also when it has already
// ended on entry), or with the system error ("open <path>: ...", "flock
// <path>: ...") when the file cannot be opened or created or the lock cannot
// be taken, or with ErrNotALockFile. Waiting checks again every few milliseconds, backing off to
// kMaxPollInterval.
errors::Result<Lock> Acquire(const ctx::Context& c, const std::string& path, Mode mode);

// The longest pause between two tries of a waiting Acquire.
inline constexpr std::chrono::milliseconds kMaxPollInterval{50};

// Told the lock file's path once per wait of Acquire or AcquireContext that
// has found the lock held by another for kWaitNoticeAfter, so that a person
// waiting learns what for; called on the waiting thread. The program sets
// one at start (the command line says which file it waits on); none set:
// waits are silent.
using WaitNotice = std::function<void(const std::string& path)>;
void SetWaitNotice(WaitNotice notice);
inline constexpr std::chrono::seconds kWaitNoticeAfter{1};

// Takes the lock if it is free now. Fails with ErrLocked() when another
// holder has a conflicting lock, or with the system error as Acquire.
errors::Result<Lock> TryAcquire(const std::string& path, Mode mode);

// TryAcquire of a lock file that must exist already: a missing one fails
// with the open's error ("open <path>: no such file or directory",
// errors::IsErrno ENOENT) and is not created. For checking whether anyone
// holds a file without leaving one behind.
errors::Result<Lock> TryAcquireExisting(const std::string& path, Mode mode);

// Tries to take the lock every poll_interval (at least 1 ms) until it is
// taken or c ends. Fails with c.Err() when c ends first (also when it has
// already ended on entry), or with the system error as Acquire.
errors::Result<Lock> AcquireContext(const ctx::Context& c, const std::string& path, Mode mode,
                                    std::chrono::milliseconds poll_interval);
template <class Rep, class Period>
errors::Result<Lock> AcquireContext(const ctx::Context& c, const std::string& path, Mode mode,
                                    std::chrono::duration<Rep, Period> poll_interval) {
  // Through nanoseconds, saturating, so that hours::max() stays huge.
  return AcquireContext(
      c, path, mode,
      std::chrono::floor<std::chrono::milliseconds>(duration::Saturate(poll_interval)));
}

namespace detail {
// Tries every `first`, doubling up to `most`, until taken or c ends.
errors::Result<Lock> PollUntilTaken(const ctx::Context& c, const std::string& path, Mode mode,
                                    std::chrono::milliseconds first,
                                    std::chrono::milliseconds most);
}  // namespace detail

}  // namespace filelock
