#include "sshutils/agent_keyring.h"

#include <openssl/crypto.h>

#include <cstdlib>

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

SignersKeyring::~SignersKeyring() { Wipe(passphrase_); }

errors::Status SignersKeyring::CheckUnlocked() const {
  if (locked_) return errors::Fail(ErrLocked());
  return {};
}

errors::Result<std::vector<ssh::AgentKey>> SignersKeyring::List(const ctx::Context&) {
  std::lock_guard lock(mu_);
  std::vector<ssh::AgentKey> out;
  if (locked_) return out;
  for (const auto& [signer, comment] : keys_) out.push_back({signer->Public(), comment});
  return out;
}

errors::Result<ssh::Signature> SignersKeyring::Sign(const ctx::Context& c,
                                                    const ssh::PublicKey& key, ssh::ByteView data,
                                                    uint32_t flags) {
  std::lock_guard lock(mu_);
  if (auto st = CheckUnlocked(); !st) return errors::Fail(st.error());
  for (const auto& [signer, comment] : keys_) {
    if (!(signer->Public() == key)) continue;
    slog::Default().Debug("SSH Agent: Signing key", logfields::ByteString("pubkey", &key.Blob()));
    return signer->Sign(c, data, ssh::AgentSignatureAlgorithm(key, flags));
  }
  return errors::Fail(ErrNotFound());
}

errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> SignersKeyring::Signers(
    const ctx::Context&) {
  std::lock_guard lock(mu_);
  if (auto st = CheckUnlocked(); !st) return errors::Fail(st.error());
  std::vector<std::shared_ptr<ssh::Signer>> out;
  for (const auto& entry : keys_) out.push_back(entry.first);
  return out;
}

errors::Status SignersKeyring::Add(const ctx::Context&, const ssh::AddedKey& key) {
  // A key meant to expire or to be confirmed at each use must not be held
  // without that; the extensions carry no such promise.
  if (key.LifetimeSecs != 0 || key.ConfirmBeforeUse) {
    return errors::Fail(errors::New("agent: key constraints are not supported"));
  }
  auto signer = ssh::NewSignerFromKey(key.PrivateKey.get());
  if (!signer) return errors::Fail(signer.error());
  if (!key.Certificate.Empty()) {
    signer = ssh::NewCertSigner(key.Certificate, *signer);
    if (!signer) return errors::Fail(signer.error());
  }
  return AddSigner({*signer, key.Comment, key.LifetimeSecs, key.ConfirmBeforeUse});
}

errors::Status SignersKeyring::AddSigner(const AddedSigner& s) {
  std::lock_guard lock(mu_);
  if (auto st = CheckUnlocked(); !st) return st;
  keys_.emplace_back(s.Signer, s.Comment);
  return {};
}

errors::Status SignersKeyring::Remove(const ctx::Context&, const ssh::PublicKey& key) {
  std::lock_guard lock(mu_);
  if (auto st = CheckUnlocked(); !st) return st;
  bool found = false;
  for (size_t i = 0; i < keys_.size();) {
    if (keys_[i].first->Public() == key) {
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
