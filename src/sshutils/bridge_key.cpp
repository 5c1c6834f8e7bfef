#include "sshutils/bridge_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "appdir/appdir.h"
#include "filelock/filelock.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "slog/slog.h"
#include "sshutils/known_hosts.h"
#include "utils/sshkeygen/sshkeygen.h"

namespace sshutils {

namespace {

constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kKeyDirMode = 0700;

bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A new key of bits bits written to key_path; returns its PEM text.
errors::Result<std::string> MakeKey(const std::string& key_path, int bits) {
  auto log = slog::Default();
  auto pair = utils::sshkeygen::GenerateRSAKeyPair(bits);
  if (!pair) {
    log.Error("sshkeygen.GenerateRSAKeyPair failed", logfields::Error(pair.error()));
    return errors::Fail(pair.error());
  }
  const std::string& pem = pair->first;
  // Atomic, so a reader never sees half a key.
  if (auto s = safefile::WriteFile(key_path, pem, safefile::WithPerm(kKeyFileMode)); !s) {
    log.Error("WriteFile proxy private key failed", logfields::Error(s.error()));
    return errors::Fail(s.error());
  }
  return pem;
}

}  // namespace

namespace detail {

std::pair<std::string, int> getProxyCommandKeyPathAndKeySize(const std::string& dir) {
  int bits = kDefaultProxyCommandHostKeySize;
  if (const char* v = std::getenv(kProxyCommandHostKeySizeEnv)) {
    const std::string_view s(v);
    if (s == "2048" || s == "3072" || s == "4096") {
      bits = std::atoi(v);
    } else {
      slog::Default().Info("Invalid proxy command host key size supplied",
                           slog::String("supplied", std::string(s)), slog::Int64("used", bits));
    }
  }
  return {pathutil::Join({dir, kProxyCommandHostKeyPrefix + std::to_string(bits)}), bits};
}

}  // namespace detail

errors::Result<std::shared_ptr<ssh::Signer>> GetHostKeyWithPathAndKeySize(
    const ctx::Context& c, const std::string& host, const std::string& known_hosts_path,
    const std::string& key_path, int bits) {
  auto log = slog::Default();
  std::string pem;
  filelock::Lock lock;
  const std::string lock_path = key_path + ".lock";
  // The lock (when taken) is held until the key is recorded; its file goes
  // before the lock is let go, so no one else starts on it. Only the holder
  // removes it: a run whose wait failed or ended leaves it to the holder,
  // since the next run would otherwise make a key of its own beside it.
  auto release = [&] {
    if (lock.Held()) {
      (void)lock.Remove();
      (void)lock.Unlock();
    }
  };
  if (Missing(key_path)) {
    (void)mkdirperms::MkdirAll(pathutil::Dir(key_path), kKeyDirMode);
    auto l = filelock::Acquire(c, lock_path, filelock::Mode::kExclusive);
    if (!l) {
      log.Error("NewFileLock proxy host key failed", logfields::Error(l.error()),
                slog::String("lock", lock_path));
      return errors::Fail(l.error());
    }
    lock = std::move(*l);
    // Another process may have made the key while this one waited.
    if (Missing(key_path)) {
      auto made = MakeKey(key_path, bits);
      if (!made) {
        release();
        return errors::Fail(made.error());
      }
      pem = std::move(*made);
    }
  }
  if (pem.empty()) {
    auto data = safefile::ReadFile(key_path, kMaxHostKeyFile);
    if (!data) {
      log.Error("ReadFile proxyKeyPath failed", logfields::Error(data.error()));
      release();
      return errors::Fail(data.error());
    }
    pem = std::move(*data);
  }
  auto signer = ssh::ParsePrivateKey(pem);
  if (!signer) {
    auto err = errors::Errorf("%s: %w", key_path, signer.error());
    log.Error("ParsePrivateKey failed", logfields::Error(err));
    release();
    return errors::Fail(err);
  }
  HostKeyEntry entry;
  entry.Hosts = {host};
  entry.Key = (*signer)->Public();
  if (auto s = AddToKnownHosts(c, known_hosts_path, entry); !s) {
    log.Error("AddToKnownHosts failed", logfields::Error(s.error()));
    release();
    return errors::Fail(s.error());
  }
  release();
  return std::move(*signer);
}

errors::Result<std::shared_ptr<ssh::Signer>> GetProxyCommandHostKey(const ctx::Context& c,
                                                                    const std::string& host) {
  auto dirs = appdir::Current();
  if (!dirs) return errors::Fail(errors::New("no per-user directories configured"));
  const std::string known_hosts = pathutil::Join({dirs->Data, kProxyCommandKnownHosts});
  auto [key_path, bits] = detail::getProxyCommandKeyPathAndKeySize(dirs->Data);
  return GetHostKeyWithPathAndKeySize(c, host, known_hosts, key_path, bits);
}

}  // namespace sshutils
