#include "sshagent/sshagent.h"

namespace sshagent {
namespace {

VDK_DEFINE_SENTINEL(ErrNotFound, "not found")
VDK_DEFINE_SENTINEL(ErrNoAgent, "unionAgent: no agent available")

class UnionAgent : public ssh::Keyring {
 public:
  explicit UnionAgent(std::vector<std::shared_ptr<ssh::Keyring>> agents)
      : agents_(std::move(agents)) {}

  errors::Result<std::vector<ssh::AgentKey>> List(const ctx::Context& c) override {
    std::vector<ssh::AgentKey> out;
    for (const auto& a : agents_) {
      auto keys = a->List(c);
      if (!keys) return errors::Fail(keys.error());
      out.insert(out.end(), keys->begin(), keys->end());
    }
    return out;
  }

  errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers(
      const ctx::Context& c) override {
    std::vector<std::shared_ptr<ssh::Signer>> out;
    for (const auto& a : agents_) {
      auto signers = a->Signers(c);
      if (!signers) return errors::Fail(signers.error());
      out.insert(out.end(), signers->begin(), signers->end());
    }
    return out;
  }

  errors::Result<ssh::Signature> Sign(const ctx::Context& c, const ssh::PublicKey& key,
                                      ssh::ByteView data, uint32_t flags) override {
    for (const auto& a : agents_) {
      auto signers = a->Signers(c);
      if (!signers) return errors::Fail(signers.error());
      for (const auto& s : *signers) {
        // The member's signer, not its own sign operation; the flags still
        // choose the algorithm, since servers refuse SHA-1 RSA signatures.
        if (s->Public() == key) return s->Sign(c, data, ssh::AgentSignatureAlgorithm(key, flags));
      }
    }
    return errors::Fail(ErrNotFound());
  }

  errors::Status Add(const ctx::Context& c, const ssh::AddedKey& key) override {
    if (agents_.empty()) return errors::Fail(ErrNoAgent());
    return agents_.front()->Add(c, key);
  }

  errors::Status Remove(const ctx::Context& c, const ssh::PublicKey& key) override {
    for (const auto& a : agents_) {
      auto signers = a->Signers(c);
      if (!signers) return errors::Fail(signers.error());
      for (const auto& s : *signers) {
        if (s->Public() == key) return a->Remove(c, key);
      }
    }
    return {};
  }

  errors::Status RemoveAll(const ctx::Context& c) override {
    return Each([&](ssh::Keyring& a) { return a.RemoveAll(c); });
  }
  errors::Status Lock(const ctx::Context& c, std::string_view passphrase) override {
    return Each([&](ssh::Keyring& a) { return a.Lock(c, passphrase); });
  }
  errors::Status Unlock(const ctx::Context& c, std::string_view passphrase) override {
    return Each([&](ssh::Keyring& a) { return a.Unlock(c, passphrase); });
  }

 private:
  template <class F>
  errors::Status Each(F&& f) {
    for (const auto& a : agents_) {
      if (auto st = f(*a); !st) return st;
    }
    return {};
  }

  const std::vector<std::shared_ptr<ssh::Keyring>> agents_;
};

}  // namespace

std::shared_ptr<ssh::Keyring> NewUnionAgent(std::vector<std::shared_ptr<ssh::Keyring>> agents) {
  return std::make_shared<UnionAgent>(std::move(agents));
}

}  // namespace sshagent
