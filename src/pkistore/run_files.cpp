// What this process's credential stores wrote for its own connections, and
// their removal once those connections have ended.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "errors/syserr.h"
#include "pkistore/pkistore.h"
#include "pkistore/sweep.h"

namespace pkistore {
namespace {

struct HeldCredential {
  std::string dir;
  std::string key_path;
  filelock::Lock lock;  // shared, on the credential's lock file
};

struct RunFiles {
  std::mutex mu;
  std::vector<std::string> configs;
  std::vector<HeldCredential> credentials;
};

RunFiles& Run() {
  static auto* run = new RunFiles();  // never destroyed: usable until the process ends
  return *run;
}

// The exclusive locks that show no run holds a credential, kept while its
// files go.
struct Alone {
  filelock::Lock lock_file;
  filelock::Lock key;
};

// Takes an exclusive lock on the credential's key when it exists, and on
// its lock file, made when missing; nullopt when a run holds one. Runs of
// earlier versions held the key itself, and their holds count as long as
// they may run beside this one. The key first: a credential such a run
// holds is left without a lock file made for it.
errors::Result<std::optional<Alone>> TakeAlone(const std::string& key_path) {
  Alone alone;
  const struct {
    std::string path;
    filelock::Lock* into;
    bool make;
  } checks[] = {{key_path, &alone.key, false},
                {detail::CredentialLockPath(key_path), &alone.lock_file, true}};
  for (const auto& [path, into, make] : checks) {
    auto lock = make ? filelock::TryAcquire(path, filelock::Mode::kExclusive)
                     : filelock::TryAcquireExisting(path, filelock::Mode::kExclusive);
    if (lock) {
      *into = std::move(*lock);
    } else if (errors::Is(lock.error(), filelock::ErrLocked())) {
      return std::optional<Alone>();
    } else if (!errors::IsErrno(lock.error(), ENOENT)) {
      // Missing is no error: a key that is gone, or a lock file that cannot
      // be made for want of its directory, with which all else is gone.
      return errors::Fail(lock.error());
    }
  }
  return std::optional<Alone>(std::move(alone));
}

}  // namespace

namespace detail {

void RecordRunConfig(std::string path) {
  RunFiles& run = Run();
  std::lock_guard lock(run.mu);
  run.configs.push_back(std::move(path));
}

std::string CredentialLockPath(std::string_view key_path) {
  return std::string(key_path) + std::string(kLockSuffix);
}

errors::Status HoldRunCredential(const ctx::Context& c, const std::string& dir,
                                 const std::string& key_path) {
  // Made when missing (0600, nothing written into it) and never replaced.
  auto [bounded, cancel] = ctx::WithTimeout(c, StoreLockWait());
  auto held = filelock::Acquire(bounded, CredentialLockPath(key_path), filelock::Mode::kShared);
  cancel();
  if (!held) return errors::Fail(held.error());
  RunFiles& run = Run();
  std::lock_guard lock(run.mu);
  run.credentials.push_back({dir, key_path, std::move(*held)});
  return {};
}

errors::Status RemoveUnheldCredential(const std::string& key_path, CredentialPart part,
                                      const StillDue& still_due) {
  auto alone = TakeAlone(key_path);
  if (!alone) return errors::Fail(alone.error());
  if (!*alone) return {};  // another run reads it
  if (still_due) {
    auto due = still_due();
    if (!due) return errors::Fail(due.error());
    if (!*due) return {};
  }
  std::vector<std::string> paths;
  if (part == CredentialPart::kWhole) {
    paths = {key_path + std::string(kCertPubSuffix), key_path, key_path + std::string(kCertSuffix)};
  }
  for (const std::string& p : paths) {
    if (auto st = RemoveIfExists(p); !st) return st;
  }
  // The lock file last, and only through the hold on it: a run that
  // opened it meanwhile takes the name's new file instead.
  filelock::Lock& lock_file = (*alone)->lock_file;
  if (lock_file.Held()) return lock_file.Remove();
  return {};
}

void ForgetRunFilesForTest() {
  RunFiles& run = Run();
  std::lock_guard lock(run.mu);
  run.configs.clear();
  run.credentials.clear();
}

}  // namespace detail

errors::Status RemoveRunFiles() {
  RunFiles& run = Run();
  std::vector<std::string> configs;
  std::vector<HeldCredential> credentials;
  {
    std::lock_guard lock(run.mu);
    configs.swap(run.configs);
    credentials.swap(run.credentials);
  }
  errors::Error first;
  auto note = [&](const errors::Status& st) {
    if (!st && !first) first = st.error();
  };
  for (const std::string& path : configs) note(detail::RemoveIfExists(path));

  std::sort(credentials.begin(), credentials.end(),
            [](const HeldCredential& a, const HeldCredential& b) {
              return std::tie(a.dir, a.key_path) < std::tie(b.dir, b.key_path);
            });
  for (size_t i = 0; i < credentials.size();) {
    const std::string dir = credentials[i].dir;
    size_t end = i;
    while (end < credentials.size() && credentials[end].dir == dir) ++end;
    // The directory's lock keeps this clean-up apart from runs of earlier
    // versions, which wrote a credential before they held it. When another
    // process keeps it past the wait, the run's files go all the same: this
    // run's key must not outlive it for that, and every run of this version
    // holds a credential before it writes it, so none can lose one here.
    // This is the run's clean-up, after its end: the wait has its own bound
    // alone.
    auto dir_lock = detail::LockStoreDir(ctx::Background(), dir);
    for (size_t j = i; j < end; ++j) {
      (void)credentials[j].lock.Unlock();
      const bool last_of_key =
          j + 1 == end || credentials[j + 1].key_path != credentials[j].key_path;
      if (last_of_key) {
        note(detail::RemoveUnheldCredential(credentials[j].key_path,
                                            detail::CredentialPart::kWhole));
      }
    }
    // A store that is gone holds nothing of this run's any more, and a lock
    // kept past the wait has been done without.
    if (!dir_lock && !errors::IsErrno(dir_lock.error(), ENOENT) &&
        !errors::Is(dir_lock.error(), ctx::DeadlineExceeded())) {
      note(errors::Fail(dir_lock.error()));
    }
    i = end;
  }
  if (first) return errors::Fail(first);
  return {};
}

}  // namespace pkistore
