#include <openssl/sha.h>

#include "ctx/ctx.h"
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
  const std::string path = PathByID(id);
  // Written under its lock file, held exclusively: a sweep removes the file
  // only while it holds that lock and has read the file again, so it never
  // takes one written after it judged the expired file it read before. The
  // lock file goes once the file is written, before the hold ends (a sweep
  // makes one when it needs it), so the store keeps one file for a set of
  // pins.
  auto [bounded, cancel] = ctx::WithTimeout(ctx::Background(), detail::StoreLockWait());
  auto lock =
      filelock::Acquire(bounded, path + std::string(kLockSuffix), filelock::Mode::kExclusive);
  cancel();
  if (!lock) return errors::Fail(lock.error());
  if (auto st = safefile::WriteFile(path, content, safefile::WithPerm(kStoreFileMode)); !st) {
    return errors::Fail(st.error());
  }
  // The file is written: a lock file left behind would only take room.
  (void)lock->Remove();
  return id;
}

namespace {

// Removes the store file at path, which a sweep at t judged expired, with
// its lock file, while the sweep holds that lock (made when missing), and
// only if the file is still expired once it is held: an import of the same
// pins may have written it again since it was read. While a writer holds
// the lock, both stay for a later sweep.
errors::Status RemoveExpired(const std::string& dir, const std::string& path,
                             const timestamp::Time& t) {
  const std::string lock_path = path + std::string(kLockSuffix);
  auto lock = filelock::TryAcquire(lock_path, filelock::Mode::kExclusive);
  filelock::Lock dir_lock;
  bool unheld = false;  // a name at lock_path that is no lock file
  if (!lock && errors::Is(lock.error(), filelock::ErrNotALockFile())) {
    // Nobody can hold a name that is no lock file (a link, a pipe, a
    // device), and nobody writes the file while it is there, so that goes
    // by its name; but once another sweep has removed it, a writer may make
    // and hold a lock file there before the unlink, which would take it
    // from under the writer. Such names go only under the directory's lock,
    // looked at again once it is held: then nobody else removes one, and
    // nothing replaces one without its removal (a lock's open takes a pipe
    // or a device as it is and refuses a link), so what is seen is what
    // goes. While another sweep has the directory, both stay for a later
    // sweep.
    auto held_dir = filelock::TryAcquireExisting(dir, filelock::Mode::kExclusive);
    if (!held_dir) {
      if (errors::Is(held_dir.error(), filelock::ErrLocked())) return {};
      return errors::Fail(held_dir.error());
    }
    dir_lock = std::move(*held_dir);
    lock = filelock::TryAcquire(lock_path, filelock::Mode::kExclusive);
    unheld = !lock && errors::Is(lock.error(), filelock::ErrNotALockFile());
  }
  if (!lock && !unheld) {
    if (errors::Is(lock.error(), filelock::ErrLocked())) return {};
    return errors::Fail(lock.error());
  }
  auto again = detail::JudgeStamp(path, t, nullptr);
  if (!again) return errors::Fail(again.error());
  if (*again == detail::Stamped::kKept) {
    // Written again since it was read: the file stays, and the lock file
    // this sweep may have made for it goes.
    return lock ? lock->Remove() : errors::Status{};
  }
  if (*again == detail::Stamped::kExpired) {
    if (auto st = detail::RemoveIfExists(path); !st) return errors::Fail(st.error());
  }
  // Last: gone before the file, it would let an import make a new one and
  // write a file that this sweep then takes.
  if (unheld) return detail::RemoveIfExists(lock_path);
  return lock->Remove();
}

}  // namespace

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
    // A file without an expiry line is not ours to judge and stays; one
    // whose stamp does not parse stays too and is reported at the end, so
    // that it never blocks every later sweep and import.
    errors::Error bad;
    auto judged = detail::JudgeStamp(path, t, &bad);
    if (!judged) return errors::Fail(judged.error());
    if (bad && !deferred) {
      deferred = errors::Errorf("Failed finding expires time in %s: %w", path, bad);
    }
    if (*judged != detail::Stamped::kExpired) continue;
    if (auto st = RemoveExpired(dir_, path, t); !st) return st;
  }
  if (deferred) return errors::Fail(deferred);
  return {};
}

}  // namespace pkistore
