#include <openssl/sha.h>

#include <cerrno>

#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "pathutil/pathutil.h"
#include "pkistore/pkistore.h"
#include "pkistore/sweep.h"
#include "safefile/safefile.h"
#include "text/hex.h"

namespace pkistore {

khDiskStore::khDiskStore(std::string dir, RandomIntn intn)
    : dir_(std::move(dir)), intn_(std::move(intn)) {}

std::shared_ptr<khDiskStore> NewKnownHostsDiskStore(std::string dir, RandomIntn intn) {
  if (!intn) intn = DefaultIntn;
  return std::make_shared<khDiskStore>(std::move(dir), std::move(intn));
}

std::string khDiskStore::PathByID(std::string_view id) const { return pathutil::Join({dir_, id}); }

errors::Result<std::string> khDiskStore::KnownHostsImport(const std::vector<std::string>& lines,
                                                          const timestamp::Time& expires) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find_first_of("\r\n") != std::string::npos) {
      return errors::Fail(errors::Errorf("known_hosts line %d contains a line break", i + 1));
    }
  }
  if (auto st = detail::MakeStoreDir(dir_); !st) return errors::Fail(st.error());
  const timestamp::Time now = timestamp::Now();
  if (auto [ran, err] = detail::MaybeSweep(intn_, [&] { return Sweep(now, /*only_old=*/true); });
      err) {
    return errors::Fail(err);
  }
  auto stamped = StampedHeader(expires);
  if (!stamped) return errors::Fail(stamped.error());
  // The name leaves the expiry out: a file per set of pins, not per second
  // in which a connection ran.
  std::string named(kHeaderLine);
  for (const std::string& line : lines) {
    named += line;
    named += '\n';
  }
  const std::string content = *stamped + named.substr(kHeaderLine.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(named.data()), named.size(), digest);
  std::string id = text::HexEncode({reinterpret_cast<const char*>(digest), sizeof digest});
  if (auto st = safefile::WriteFile(PathByID(id), content, safefile::WithPerm(kStoreFileMode));
      !st) {
    return errors::Fail(st.error());
  }
  return id;
}

// Its sweeps never wait for a lock: c has nothing to end.
std::pair<bool, errors::Error> khDiskStore::MaybeRemoveOlderThan(const ctx::Context&,
                                                                 const timestamp::Time& t) {
  return detail::MaybeSweep(intn_, [&] { return Sweep(t, /*only_old=*/true); });
}

errors::Status khDiskStore::RemoveOlderThan(const ctx::Context&, const timestamp::Time& t) {
  return Sweep(t, /*only_old=*/false);
}

errors::Status khDiskStore::Sweep(const timestamp::Time& t, bool only_old) {
  auto entries = detail::ListDir(dir_);
  if (!entries) return errors::Fail(entries.error());
  errors::Error deferred;  // the first file whose stamp did not parse
  for (const detail::DirEntry& e : *entries) {
    // A link, a pipe or a device is none of ours: reading one could hang or
    // judge a file elsewhere.
    if (!e.IsRegular || e.Name.starts_with('.') || e.Name.ends_with(kLockSuffix)) continue;
    const std::string path = pathutil::Join({dir_, e.Name});
    if (only_old && !detail::MayHaveExpiredBy(path, t)) continue;
    auto data = detail::ReadIfExists(path);
    if (!data) return errors::Fail(data.error());
    if (!*data) continue;  // another sweep removed it
    auto stamp = ReadStamp(**data);
    if (!stamp) {
      // A file without an expiry line is not ours to judge; leave it, and
      // never let it block every later sweep and import.
      if (errors::Is(stamp.error(), ErrMissingExpiresError())) continue;
      if (!deferred) {
        deferred = errors::Errorf("Failed finding expires time in %s: %w", path, stamp.error());
      }
      continue;
    }
    if (!(t > *stamp)) continue;
    // Its lock file goes with it, and only while held here: a writer that
    // holds it now is at work on the file, and a lock file removed under it
    // would let a second writer in beside it. Both then stay for a later
    // sweep (which never takes a lock file alone).
    const std::string lock_path = path + std::string(kLockSuffix);
    auto lock = filelock::TryAcquireExisting(lock_path, filelock::Mode::kExclusive);
    filelock::Lock dir_lock;
    if (!lock && errors::Is(lock.error(), filelock::ErrNotALockFile())) {
      // Nobody can hold a name that is no lock file (a link, a pipe, a
      // device), so that goes by its name; but once another sweep has
      // removed it, a writer may make and hold a lock file there before the
      // unlink, which would take it from under the writer. Such names go
      // only under the directory's lock, looked at again once it is held:
      // then nobody else removes one, and nothing replaces one without its
      // removal (a lock's open takes a pipe or a device as it is and refuses
      // a link), so what is seen is what goes. While another sweep has the
      // directory, both stay for a later sweep.
      auto held_dir = filelock::TryAcquireExisting(dir_, filelock::Mode::kExclusive);
      if (!held_dir) {
        if (errors::Is(held_dir.error(), filelock::ErrLocked())) continue;
        return errors::Fail(held_dir.error());
      }
      dir_lock = std::move(*held_dir);
      lock = filelock::TryAcquireExisting(lock_path, filelock::Mode::kExclusive);
    }
    if (!lock && errors::Is(lock.error(), filelock::ErrLocked())) continue;
    const bool unheld = !lock && errors::Is(lock.error(), filelock::ErrNotALockFile());
    if (!lock && !unheld && !errors::IsErrno(lock.error(), ENOENT)) {
      return errors::Fail(lock.error());
    }
    if (auto st = detail::RemoveIfExists(path); !st) return errors::Fail(st.error());
    errors::Status removed;
    if (lock) {
      removed = lock->Remove();
    } else if (unheld) {
      removed = detail::RemoveIfExists(lock_path);
    }
    if (!removed) return errors::Fail(removed.error());
  }
  if (deferred) return errors::Fail(deferred);
  return {};
}

}  // namespace pkistore
