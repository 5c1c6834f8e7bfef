// What the two stores' sweeps share: listing a store directory in name
// order, reading a file back under the size cap and judging its stamp, and
// removing files that may already be gone (another process's sweep got
// there first).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "filelock/filelock.h"
#include "pkistore/pkistore.h"

namespace pkistore::detail {

struct DirEntry {
  std::string Name;
  bool IsDir = false;
  bool IsRegular = false;  // a regular file itself, not a link to one
};

// The entries of dir sorted by name, without "." and "..". Fails with the
// system's error.
errors::Result<std::vector<DirEntry>> ListDir(const std::string& dir);
// The file's content; nullopt when it no longer exists.
errors::Result<std::optional<std::string>> ReadIfExists(const std::string& path);
// Removes path; a missing file is no error.
errors::Status RemoveIfExists(const std::string& path);
// MaybeRemoveOlderThan over any sweep.
std::pair<bool, errors::Error> MaybeSweep(const RandomIntn& intn,
                                          const std::function<errors::Status()>& sweep);
// The directory made with kStoreDirMode.
errors::Status MakeStoreDir(const std::string& dir);

// What a sweep finds of a stamped store file, judged against its time t.
enum class Stamped {
  kGone,     // no longer there
  kKept,     // stamped t or later, or with no stamp that parses
  kExpired,  // stamped before t
};
// Reads the file at path back and judges its stamp. A stamp that is there
// but does not parse is put in *bad when bad is given. Fails with the
// read's error.
errors::Result<Stamped> JudgeStamp(const std::string& path, const timestamp::Time& t,
                                   errors::Error* bad);

// Whether the file at path may hold an expiry before t. Every expiry a
// store writes lies after the moment it is written, so a file last changed
// at or after t has not expired by then and a sweep need not open it: the
// sweep's cost stays with the files that are old, not with all the live
// ones. A file that cannot be examined may (reading it decides).
bool MayHaveExpiredBy(const std::string& path, const timestamp::Time& t);

// How long a store's writer or remover waits for the directory's lock;
// other holders keep it only while they write or remove a few small files.
inline constexpr std::chrono::seconds kStoreLockWait{10};
// The wait in force: kStoreLockWait, unless a test set another.
std::chrono::milliseconds StoreLockWait();
void SetStoreLockWaitForTest(std::chrono::milliseconds wait);
// The store directory's exclusive lock: what a run writes and what another
// run's clean-up removes never interleave. Fails with the lock's error or,
// when c ends or after StoreLockWait(), with the context's.
errors::Result<filelock::Lock> LockStoreDir(const ctx::Context& c, const std::string& dir);

// Records a configuration this process wrote under its own store's id: no
// other process reads it once this run's connections end.
void RecordRunConfig(std::string path);

// The lock file of the credential whose key is at key_path: "<id>.lock"
// beside it. Runs hold it shared for as long as they may read the
// credential, from before they write it. It is made once (by the first run
// or clean-up that finds it missing) and never written or replaced, so a
// hold stays on the name whoever rewrites the credential's files; a
// clean-up removes it last, while it holds it exclusively, and a run that
// opened it meanwhile takes the name's new file instead (filelock takes a
// lock only on the file its name still names).
std::string CredentialLockPath(std::string_view key_path);
// Holds the lock file of the credential at key_path ("<dir>/<id>") shared
// until RemoveRunFiles, and records the credential as this process's.
// Called before any of its files is written, so that no clean-up takes them
// between their writing and their holding. Waits up to StoreLockWait() for a
// clean-up that holds it exclusively while it removes the files; fails with
// the lock's error (filelock::ErrNotALockFile for a name that is no regular
// file) or, when c ends or after the wait, with the context's.
errors::Status HoldRunCredential(const ctx::Context& c, const std::string& dir,
                                 const std::string& key_path);

// What RemoveUnheldCredential removes.
enum class CredentialPart {
  kWhole,     // "<id>-cert.pub", "<id>", "<id>-cert", then the lock file
  kLockFile,  // the lock file alone: its credential is gone
};
// Asked by RemoveUnheldCredential once it holds the credential alone:
// whether that part is still to go. Fails with what kept it from telling.
using StillDue = std::function<errors::Result<bool>()>;
// Removes that part of the credential at key_path unless a run holds it:
// one of this version holds its lock file, one of an earlier version held
// the key itself. The one place that decides whether a credential may go;
// called with the directory's lock held whenever it can be had (runs of
// earlier versions wrote a credential before they held it, under that
// lock). Nothing goes but under an exclusive hold of the lock file, made
// for the removal when missing (a run may be making it now; with no
// directory to make it in, nothing is left to go), and, when
// still_due is given, only if it says so once that hold is taken: a sweep
// judged the credential before, and it may have been written again since.
// Missing files are no error.
errors::Status RemoveUnheldCredential(const std::string& key_path, CredentialPart part,
                                      const StillDue& still_due = nullptr);

// Drops this process's holds and records without removing anything, as a
// killed run leaves them: for tests of what the sweeps do with such files.
void ForgetRunFilesForTest();

}  // namespace pkistore::detail
