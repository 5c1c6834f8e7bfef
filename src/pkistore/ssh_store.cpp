#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "errors/syserr.h"
#include "ossl/ossl.h"
#include "pathutil/pathutil.h"
#include "pkistore/pkistore.h"
#include "pkistore/sweep.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "ssh/certificate.h"
#include "sshutils/conf/validate.h"
#include "sshutils/conf/writer.h"
#include "sysfd/sysfd.h"
#include "text/hex.h"

namespace pkistore {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

errors::Status WriteStoreFile(const std::string& path, std::string_view data) {
  return safefile::WriteFile(path, data, safefile::WithPerm(kStoreFileMode));
}

// Whether path is already a store file holding exactly data: a regular
// file of this user (not a link, nor linked elsewhere) with the store's
// mode. Anything it cannot tell is no.
bool HoldsAlready(const std::string& path, std::string_view data) {
  // Non-blocking: a pipe at the name must not hang the import.
  sysfd::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != kStoreFileMode || st.st_nlink != 1 ||
      static_cast<uint64_t>(st.st_size) != data.size()) {
    return false;
  }
  auto content = safefile::ReadAll(fd.get(), path, data.size() + 1);
  return content && *content == data;
}

// A credential file, written only when it does not hold data already:
// another run handed the same certificate may be reading it, and its ssh
// should not find it swapped while it does.
errors::Status WriteCredentialFile(const std::string& path, std::string_view data) {
  if (HoldsAlready(path, data)) return {};
  return WriteStoreFile(path, data);
}

// Whether a certificate whose valid-before is vb has expired at t. One valid
// for ever (all bits set, or past what a time holds) never does.
bool CertExpiredAt(uint64_t vb, const timestamp::Time& t) {
  if (vb == ssh::kCertTimeInfinity || vb > uint64_t(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  return t > timestamp::Unix(static_cast<int64_t>(vb), 0);
}

// The sweep's removal of a credential (or of its lock file alone) in the
// store on dir, judged at t: a credential whose certificate has expired, a
// lock file whose certificate is gone. Judged again once no run holds it.
errors::Status RemoveUnheld(const ctx::Context& c, const std::string& dir,
                            const std::string& key_path, detail::CredentialPart part,
                            const timestamp::Time& t) {
  // Under the directory's lock, as a run's own clean-up: a run writing the
  // same credential now holds it before this can look.
  auto dir_lock = detail::LockStoreDir(c, dir);
  if (!dir_lock) return errors::Fail(dir_lock.error());
  const std::string cert_path = key_path + std::string(kCertPubSuffix);
  return detail::RemoveUnheldCredential(key_path, part, [&]() -> errors::Result<bool> {
    if (part == detail::CredentialPart::kLockFile) {
      // Its certificate decides while it is there.
      struct stat st {};
      return ::lstat(cert_path.c_str(), &st) != 0 && errno == ENOENT;
    }
    auto data = detail::ReadIfExists(cert_path);
    if (!data) return errors::Fail(data.error());
    if (!*data) return true;  // the rest of a removal cut short
    // One that no longer parses stays, for the next sweep to report.
    auto cert = keyutil::UnmarshalSSHCertificate(**data);
    return cert && CertExpiredAt(cert->ValidBefore, t);
  });
}

// Removes the configuration at path, which a sweep at t judged expired,
// under the directory's lock, as imports write one, and only if it is still
// expired once that is held: an import under the same id may have written
// it again since it was read.
errors::Status RemoveExpiredConfig(const ctx::Context& c, const std::string& dir,
                                   const std::string& path, const timestamp::Time& t) {
  auto dir_lock = detail::LockStoreDir(c, dir);
  if (!dir_lock) return errors::Fail(dir_lock.error());
  auto again = detail::JudgeStamp(path, t, nullptr);
  if (!again) return errors::Fail(again.error());
  if (*again != detail::Stamped::kExpired) return {};
  return detail::RemoveIfExists(path);
}

}  // namespace

sshDiskStore::sshDiskStore(std::string dir, std::string id, RandomIntn intn)
    : dir_(std::move(dir)), id_(std::move(id)), intn_(std::move(intn)) {}

std::shared_ptr<sshDiskStore> NewSSHDiskStore(std::string dir, RandomIntn intn) {
  auto id = ossl::NewUUID();
  std::string uuid;
  if (id) {
    uuid = std::move(*id);
  } else {
    // The id only has to differ from other processes' ids; when the
    // cryptographic source fails, the general generator still does that.
    std::string b(16, '\0');
    for (char& ch : b) ch = static_cast<char>(DefaultIntn(256));
    uuid = ossl::FormatUUIDv4(std::move(b));
  }
  if (!intn) intn = DefaultIntn;
  return std::make_shared<sshDiskStore>(std::move(dir), std::move(uuid), std::move(intn));
}

std::string sshDiskStore::SSHConfigPathByID(std::string_view id) const {
  return pathutil::Join({dir_, std::string(id) + std::string(kConfigSuffix)});
}

std::string sshDiskStore::SSHCertPathByID(std::string_view id) const {
  return pathutil::Join({dir_, std::string(id) + std::string(kCertPubSuffix)});
}

std::string sshDiskStore::SSHKeyPathByID(std::string_view id) const {
  return pathutil::Join({dir_, id});
}

errors::Result<std::string> sshDiskStore::SSHConfigImport(const ctx::Context& c,
                                                          const sshutils::conf::Config& cfg,
                                                          std::string_view id,
                                                          const timestamp::Time& expires) {
  if (auto st = sshutils::conf::Validate(cfg); !st) return errors::Fail(st.error());
  if (auto st = detail::MakeStoreDir(dir_); !st) return errors::Fail(st.error());
  SweepOnFirstImport(c);
  auto header = StampedHeader(expires);
  if (!header) return errors::Fail(header.error());
  std::string used = id.empty() ? id_ : std::string(id);
  std::string content = std::move(*header) + sshutils::conf::String(cfg);
  const std::string path = SSHConfigPathByID(used);
  // Under the directory's lock: a sweep removes a configuration only while
  // it holds that lock and has read the file again, so it never takes one
  // written after it judged the expired one it read before.
  auto dir_lock = detail::LockStoreDir(c, dir_);
  if (!dir_lock) return errors::Fail(dir_lock.error());
  if (auto st = WriteStoreFile(path, content); !st) return errors::Fail(st.error());
  // Only the store's own id is this run's alone; a caller's id may be shared.
  if (used == id_) detail::RecordRunConfig(path);
  return used;
}

void sshDiskStore::SweepOnFirstImport(const ctx::Context& c) {
  if (swept_.exchange(true)) return;
  // What cannot be swept now stays for a later run or the periodic clean-up,
  // which report it; this connection does not depend on it. On the draw
  // only: runs that end remove their own files, so what is left to sweep
  // grows with killed runs alone, and no run pays for the whole store.
  (void)MaybeRemoveOlderThan(c, timestamp::Now().Add(-std::chrono::nanoseconds(kImportSweepGrace)));
}

errors::Result<std::string> sshDiskStore::SSHImport(const ctx::Context& c,
                                                    const SSHImportOpts& opts) {
  if (auto st = detail::MakeStoreDir(dir_); !st) return errors::Fail(st.error());
  auto skid = keyutil::ComputeSubjectKeyId(opts.Key);
  if (!skid) return errors::Fail(skid.error());
  const ssh::Certificate* cert = opts.Cert.Cert();
  if (cert == nullptr) {
    return errors::Fail(errors::Errorf("SSHImport: %s is not a certificate", opts.Cert.Type()));
  }
  // A certificate for another key would be written under this key's id and
  // could never log in; refuse it before anything is written.
  auto pub = ssh::PublicKeyFromPkey(opts.Key.get());
  if (!pub) return errors::Fail(pub.error());
  if (!(*pub == cert->Key)) {
    return errors::Fail(errors::New("SSHImport: the certificate is for another key"));
  }
  const std::string id = text::HexEncode(*skid) + std::to_string(cert->Serial);
  const std::string cert_line = opts.Cert.AuthorizedKey() + "\n";
  auto pem = keyutil::MarshalPrivateKey(opts.Key);
  if (!pem) return errors::Fail(pem.error());

  SweepOnFirstImport(c);
  const std::string key_path = SSHKeyPathByID(id);
  // Another run handed the same certificate writes and removes these very
  // names. The hold, taken before anything is written, keeps every
  // clean-up off them until this run's own; the directory's lock keeps
  // runs of earlier versions, which held only after writing, apart. Without
  // that lock the files are written all the same, held as ever.
  auto dir_lock = detail::LockStoreDir(c, dir_);
  if (auto st = detail::HoldRunCredential(c, dir_, key_path); !st) return errors::Fail(st.error());
  if (auto st = WriteCredentialFile(SSHCertPathByID(id), cert_line); !st) {
    return errors::Fail(st.error());
  }
  if (auto st = WriteCredentialFile(key_path, *pem); !st) return errors::Fail(st.error());
  // Nothing reads "<id>-cert"; it holds the certificate line, so that no
  // third copy of the private key lies on disk.
  if (auto st = WriteCredentialFile(key_path + std::string(kCertSuffix), cert_line); !st) {
    return errors::Fail(st.error());
  }
  return id;
}

std::pair<bool, errors::Error> sshDiskStore::MaybeRemoveOlderThan(const ctx::Context& c,
                                                                  const timestamp::Time& t) {
  return detail::MaybeSweep(intn_, [&] { return Sweep(c, t, /*only_old=*/true); });
}

errors::Status sshDiskStore::RemoveOlderThan(const ctx::Context& c, const timestamp::Time& t) {
  return Sweep(c, t, /*only_old=*/false);
}

errors::Status sshDiskStore::Sweep(const ctx::Context& c, const timestamp::Time& t, bool only_old) {
  auto entries = detail::ListDir(dir_);
  if (!entries) return errors::Fail(entries.error());
  // The first certificate that did not parse, or credential that could
  // not be judged.
  errors::Error deferred;
  for (const detail::DirEntry& e : *entries) {
    // A link, a pipe or a device is none of ours: reading one could hang or
    // judge a file elsewhere.
    if (!e.IsRegular) continue;
    const std::string path = pathutil::Join({dir_, e.Name});
    const bool judged = EndsWith(e.Name, kCertPubSuffix) || EndsWith(e.Name, kConfigSuffix);
    if (only_old && judged && !detail::MayHaveExpiredBy(path, t)) continue;
    if (EndsWith(e.Name, kCertPubSuffix)) {
      // "-cert.pub" alone would name the directory itself as its key.
      if (e.Name.size() == kCertPubSuffix.size()) continue;
      auto data = detail::ReadIfExists(path);
      if (!data) return errors::Fail(data.error());
      if (!*data) continue;  // another sweep removed it
      auto cert = keyutil::UnmarshalSSHCertificate(**data);
      if (!cert) {
        if (!deferred) deferred = errors::Errorf("error parsing %s: %w", path, cert.error());
        continue;
      }
      if (!CertExpiredAt(cert->ValidBefore, t)) continue;
      const std::string key_path = path.substr(0, path.size() - kCertPubSuffix.size());
      if (auto st = RemoveUnheld(c, dir_, key_path, detail::CredentialPart::kWhole, t); !st) {
        // Something else than a lock file at its lock file's name: whether a
        // run holds the credential cannot be told, so it stays, reported,
        // and the sweep goes on with the others.
        if (!errors::Is(st.error(), filelock::ErrNotALockFile())) return st;
        if (!deferred) deferred = st.error();
      }
    } else if (EndsWith(e.Name, kLockSuffix)) {
      // A lock file goes with its credential; alone, it is what a killed
      // run left after its credential went, judged like every other file
      // only once it is older than t.
      if (e.Name.size() == kLockSuffix.size() || !detail::MayHaveExpiredBy(path, t)) continue;
      const std::string key_path = path.substr(0, path.size() - kLockSuffix.size());
      if (auto st = RemoveUnheld(c, dir_, key_path, detail::CredentialPart::kLockFile, t); !st)
        return st;
    } else if (EndsWith(e.Name, kConfigSuffix)) {
      auto judged = detail::JudgeStamp(path, t, nullptr);
      if (!judged) return errors::Fail(judged.error());
      if (*judged != detail::Stamped::kExpired) continue;
      if (auto st = RemoveExpiredConfig(c, dir_, path, t); !st) return st;
    }
  }
  if (deferred) return errors::Fail(deferred);
  return {};
}

}  // namespace pkistore
