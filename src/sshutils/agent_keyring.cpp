#include "sshutils/agent_keyring.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "duration/duration.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/errors.h"

namespace sshutils {
namespace {

VDK_DEFINE_SENTINEL(ErrNotFound, "not found")
VDK_DEFINE_SENTINEL(ErrKeyNotFound, "agent: key not found")
VDK_DEFINE_SENTINEL(ErrNotLocked, "agent: not locked")
VDK_DEFINE_SENTINEL(ErrIncorrectPassphrase, "agent: incorrect passphrase")

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrConfirmUnsupported,
                    "agent: keys that ask for confirmation at each use are not supported")

SignersKeyring::~SignersKeyring() { Wipe(passphrase_); }

void SignersKeyring::ExpireLocked() {
  const ctx::TimePoint now = now_();
  std::erase_if(keys_, [&](const Held& h) { return h.expires <= now; });
}

errors::Status SignersKeyring::CheckUnlocked() const {
  if (locked_) return errors::Fail(ErrLocked());
  return {};
}

errors::Result<std::vector<ssh::AgentKey>> SignersKeyring::List(const ctx::Context&) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  std::vector<ssh::AgentKey> out;
  if (locked_) return out;
  for (const auto& h : keys_) out.push_back({h.signer->Public(), h.comment});
  return out;
}

errors::Result<ssh::Signature> SignersKeyring::Sign(const ctx::Context& c,
                                                    const ssh::PublicKey& key, ssh::ByteView data,
                                                    uint32_t flags) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  if (auto st = CheckUnlocked(); !st) return errors::Fail(st.error());
  for (const auto& h : keys_) {
    if (!(h.signer->Public() == key)) continue;
    slog::Default().Debug("SSH Agent: Signing key", logfields::ByteString("pubkey", &key.Blob()));
    return h.signer->Sign(c, data, ssh::AgentSignatureAlgorithm(key, flags));
  }
  return errors::Fail(ErrNotFound());
}

errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> SignersKeyring::Signers(
    const ctx::Context&) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  if (auto st = CheckUnlocked(); !st) return errors::Fail(st.error());
  std::vector<std::shared_ptr<ssh::Signer>> out;
  for (const auto& h : keys_) out.push_back(h.signer);
  return out;
}

errors::Status SignersKeyring::Add(const ctx::Context&, const ssh::AddedKey& key) {
  // A key meant to be confirmed at each use must not be held without that;
  // nothing here could ask. The extensions carry no such promise.
  if (key.ConfirmBeforeUse) return errors::Fail(ErrConfirmUnsupported());
  auto signer = ssh::NewSignerFromKey(key.PrivateKey.get());
  if (!signer) return errors::Fail(signer.error());
  if (!key.Certificate.Empty()) {
    signer = ssh::NewCertSigner(key.Certificate, *signer);
    if (!signer) return errors::Fail(signer.error());
  }
  return AddSigner({*signer, key.Comment, key.LifetimeSecs, key.ConfirmBeforeUse});
}

errors::Status SignersKeyring::AddSigner(const AddedSigner& s) {
  if (s.ConfirmBeforeUse) return errors::Fail(ErrConfirmUnsupported());
  std::lock_guard lock(mu_);
  ExpireLocked();
  if (auto st = CheckUnlocked(); !st) return st;
  const ctx::TimePoint expires =
      s.LifetimeSecs == 0 ? ctx::TimePoint::max()
                          : duration::SaturatingAdd(now_(), std::chrono::seconds(s.LifetimeSecs));
  keys_.push_back({s.Signer, s.Comment, expires});
  return {};
}

errors::Status SignersKeyring::Remove(const ctx::Context&, const ssh::PublicKey& key) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  if (auto st = CheckUnlocked(); !st) return st;
  bool found = false;
  for (size_t i = 0; i < keys_.size();) {
    if (keys_[i].signer->Public() == key) {
      found = true;
      keys_[i] = std::move(keys_.back());
      keys_.pop_back();
    } else {
      ++i;
    }
  }
  if (!found) return errors::Fail(ErrKeyNotFound());
  return {};
}

errors::Status SignersKeyring::RemoveAll(const ctx::Context&) {
  std::lock_guard lock(mu_);
  if (auto st = CheckUnlocked(); !st) return st;
  keys_.clear();
  return {};
}

errors::Status SignersKeyring::Lock(const ctx::Context&, std::string_view passphrase) {
  std::lock_guard lock(mu_);
  if (auto st = CheckUnlocked(); !st) return st;
  locked_ = true;
  passphrase_ = std::string(passphrase);
  return {};
}

errors::Status SignersKeyring::Unlock(const ctx::Context&, std::string_view passphrase) {
  std::lock_guard lock(mu_);
  if (!locked_) return errors::Fail(ErrNotLocked());
  if (passphrase.size() != passphrase_.size() ||
      CRYPTO_memcmp(passphrase.data(), passphrase_.data(), passphrase.size()) != 0) {
    return errors::Fail(ErrIncorrectPassphrase());
  }
  locked_ = false;
  Wipe(passphrase_);
  return {};
}

std::shared_ptr<SignersKeyring> NewSignersKeyring() { return std::make_shared<SignersKeyring>(); }

errors::Result<std::shared_ptr<ssh::AgentClient>> LocalHostAgent() {
  const char* sock = std::getenv(kSSHAuthSockEnv);
  if (sock == nullptr || *sock == '\0') return errors::Fail(ErrNoAgentFound());
  auto client = ssh::AgentClient::Dial(sock);
  if (!client) {
    slog::Default().Warn("Failed connecting to SSH_AUTH_SOCK", slog::String("sshAuthSock", sock),
                         logfields::Error(client.error()));
    return errors::Fail(ErrNoAgentFound());
  }
  return *client;
}

}  // namespace sshutils
