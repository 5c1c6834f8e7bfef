/*
 * Directory, file and lock helpers under the store's sweeps and imports. A sweep lists the store
 * with ListDir, may pass over recent files with MayHaveExpiredBy, and reads a configuration's
 * expiry with JudgeStamp. Removal follows under LockStoreDir, after a second judgement, since a
 * file can change between the two. A file that vanishes on the way counts as gone, not as an
 * error.
 */
#include "pkistore/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "ctx/ctx.h"
#include "errors/syserr.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/readfile.h"

namespace pkistore::detail {

errors::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return errors::Fail(errors::PathErrno("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return errors::Fail(errors::PathErrno("readdirent", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool is_regular = e->d_type == DT_REG;
    // Some file systems give no type here. The link itself is examined, not its target, and an
    // entry that cannot be examined counts as neither directory nor regular file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const bool known = fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      is_dir = known && S_ISDIR(st.st_mode);
      is_regular = known && S_ISREG(st.st_mode);
    }
    out.push_back({std::move(name), is_dir, is_regular});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

errors::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = safefile::ReadFile(path, kMaxStoreFileBytes);
  if (!data) {
    if (errors::IsErrno(data.error(), ENOENT)) return std::optional<std::string>();
    return errors::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

errors::Status RemoveIfExists(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(errors::PathErrno("remove", path, errno));
  }
  return {};
}

// False with an empty error means the draw passed the sweep over; false with an error means it ran
// and failed.
std::pair<bool, errors::Error> MaybeSweep(const RandomIntn& intn,
                                          const std::function<errors::Status()>& sweep) {
  if (intn(kSweepOneIn) != 0) return {false, {}};
  if (auto st = sweep(); !st) return {false, st.error()};
  return {true, {}};
}

errors::Status MakeStoreDir(const std::string& dir) {
  return mkdirperms::MakeDirsWithPerms(dir, kStoreDirMode);
}

errors::Result<Stamped> JudgeStamp(const std::string& path, const timestamp::Time& t,
                                   errors::Error* bad) {
  auto data = ReadIfExists(path);
  if (!data) return errors::Fail(data.error());
  if (!*data) return Stamped::kGone;
  auto stamp = ReadStamp(**data);
  if (!stamp) {
    // Without a prefix the file is kept silently; a stamp that is cut short or does not parse is
    // kept too, but handed to bad when the caller gave one.
    if (bad != nullptr && !errors::Is(stamp.error(), ErrMissingExpiresError())) {
      *bad = stamp.error();
    }
    return Stamped::kKept;
  }
  // Strictly later: a file stamped exactly t is kept.
  return t > *stamp ? Stamped::kExpired : Stamped::kKept;
}

bool MayHaveExpiredBy(const std::string& path, const timestamp::Time& t) {
  struct stat st {};
  // When the file cannot be examined the answer is yes, which leaves the decision to the caller's
  // fuller check.
  if (lstat(path.c_str(), &st) != 0) return true;
  const timestamp::Time changed = timestamp::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return changed < t;
}

namespace {
std::atomic<std::chrono::milliseconds> store_lock_wait{kStoreLockWait};
}  // namespace

std::chrono::milliseconds StoreLockWait() { return store_lock_wait.load(); }

void SetStoreLockWaitForTest(std::chrono::milliseconds wait) { store_lock_wait = wait; }

// Waits at most StoreLockWait for the lock. Callers differ on failure: SSHConfigImport gives up,
// while SSHImport and RemoveRunFiles go on without it.
errors::Result<filelock::Lock> LockStoreDir(const ctx::Context& c, const std::string& dir) {
  auto [bounded, cancel] = ctx::WithTimeout(c, StoreLockWait());
  auto lock = filelock::Acquire(bounded, dir, filelock::Mode::kExclusive);
  cancel();
  return lock;
}

}  // namespace pkistore::detail
