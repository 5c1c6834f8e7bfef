// What this process's credential stores wrote for its own connections, and
// their removal once those connections have ended.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "errors/syserr.h"
#include "pkistore/pkistore.h"
#include "pkistore/sweep.h"

namespace pkistore {
namespace {

struct HeldCredential {
  std::string dir;
  std::string key_path;
  filelock::Lock lock;  // shared, on the key file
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

// Removes the credential at key_path unless another process holds it.
// Called with the directory's lock held and none of this process's own
// locks on the key left.
errors::Status RemoveUnlessHeld(const std::string& key_path) {
  auto alone = filelock::TryAcquire(key_path, filelock::Mode::kExclusive);
  if (!alone) {
    if (errors::Is(alone.error(), filelock::ErrLocked())) return {};  // another run reads it
    return errors::Fail(alone.error());
  }
  for (const std::string& p : {key_path + std::string(kCertPubSuffix), key_path,
                               key_path + std::string(kCertSuffix)}) {
    if (auto st = detail::RemoveIfExists(p); !st) return st;
  }
  return {};
}

}  // namespace

namespace detail {

void RecordRunConfig(std::string path) {
  RunFiles& run = Run();
  std::lock_guard lock(run.mu);
  run.configs.push_back(std::move(path));
}

void HoldRunCredential(const std::string& dir, const std::string& key_path) {
  auto held = filelock::TryAcquire(key_path, filelock::Mode::kShared);
  // Unheld, the credential is left to the sweep, as before runs removed
  // their own.
  if (!held) return;
  RunFiles& run = Run();
  std::lock_guard lock(run.mu);
  run.credentials.push_back({dir, key_path, std::move(*held)});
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
    // Without the directory's lock another run could be between writing a
    // credential of the same id and holding it: leave them to the sweep.
    auto dir_lock = detail::LockStoreDir(dir);
    for (size_t j = i; j < end; ++j) {
      (void)credentials[j].lock.Unlock();
      const bool last_of_key = j + 1 == end || credentials[j + 1].key_path != credentials[j].key_path;
      if (dir_lock && last_of_key) note(RemoveUnlessHeld(credentials[j].key_path));
    }
    // A store that is gone holds nothing of this run's any more.
    if (!dir_lock && !errors::IsErrno(dir_lock.error(), ENOENT) && !first) {
      first = dir_lock.error();
    }
    i = end;
  }
  if (first) return errors::Fail(first);
  return {};
}

}  // namespace pkistore
