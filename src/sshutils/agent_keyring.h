// The in-memory agent keyring and the user's own agent. The keyring is an
// SSH agent (the SSH library's agent interface) over ready-made signers,
// possibly certificate signers or keys still to be decrypted, which can be
// locked with a passphrase. LocalHostAgent reaches the agent SSH_AUTH_SOCK
// names. The in-process client joins both into one union agent.
//
// A keyring may be used from several threads at once (the client's
// authentication and agent requests forwarded from the target): one lock
// serialises every operation for its whole run, signing included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/agent.h"
#include "ssh/signer.h"

namespace sshutils {

// What AddSigner takes. A lifetime above 0 makes the key go away that many
// seconds after it was added; confirmation cannot be honoured (nothing
// could ask) and is refused.
struct AddedSigner {
  std::shared_ptr<ssh::Signer> Signer;
  std::string Comment;
  uint32_t LifetimeSecs = 0;
  bool ConfirmBeforeUse = false;
};

class SignersKeyring : public ssh::Keyring {
 public:
  // now gives the time lifetimes are measured on (tests pass their own).
  explicit SignersKeyring(std::function<ctx::TimePoint()> now = ctx::Clock::now)
      : now_(std::move(now)) {}

  // One agent key per held signer, in order; a locked keyring lists none
  // and reports no error.
  errors::Result<std::vector<ssh::AgentKey>> List(const ctx::Context& c) override;
  // The first held signer of key signs data, with the algorithm the flags
  // ask for (an RSA key signs "ssh-rsa" without a flag, as the agent
  // protocol defines). Fails with "not found" when no signer matches, or
  // with ErrLocked.
  errors::Result<ssh::Signature> Sign(const ctx::Context& c, const ssh::PublicKey& key,
                                      ssh::ByteView data, uint32_t flags) override;
  // A new list of the held signers, in order. Fails with ErrLocked.
  errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers(const ctx::Context& c) override;
  // A key added through the agent protocol, with its certificate; a
  // lifetime is kept (AddSigner). A key to be confirmed at each use fails
  // with ErrConfirmUnsupported. Constraint extensions are dropped.
  errors::Status Add(const ctx::Context& c, const ssh::AddedKey& key) override;
  // Appends the signer and comment (no check for a key already held), to
  // expire after its lifetime when it has one. Fails with ErrLocked or
  // ErrConfirmUnsupported.
  errors::Status AddSigner(const AddedSigner& s);
  // Removes every held signer of key; the last entry moves into each freed
  // place. Fails with "agent: key not found" or ErrLocked.
  errors::Status Remove(const ctx::Context& c, const ssh::PublicKey& key) override;
  errors::Status RemoveAll(const ctx::Context& c) override;
  // Locks with passphrase; fails with ErrLocked when locked already.
  errors::Status Lock(const ctx::Context& c, std::string_view passphrase) override;
  // Fails with "agent: not locked", or "agent: incorrect passphrase" (the
  // keyring stays locked). Compares in constant time.
  errors::Status Unlock(const ctx::Context& c, std::string_view passphrase) override;

  ~SignersKeyring() override;

 private:
  // The first error of an operation on a locked keyring.
  errors::Status CheckUnlocked() const;

  struct Held {
    std::shared_ptr<ssh::Signer> signer;
    std::string comment;
    ctx::TimePoint expires;  // TimePoint::max(): never
  };
  // Drops the keys whose lifetime ended. Called with mu_ held by every
  // operation first, so an expired key is never listed or used.
  void ExpireLocked();

  const std::function<ctx::TimePoint()> now_;
  mutable std::mutex mu_;
  std::vector<Held> keys_;
  bool locked_ = false;
  std::string passphrase_;  // held only while locked
};

// Adding a key that must be confirmed at each use: "agent: keys that ask
// for confirmation at each use are not supported".
const errors::Error& ErrConfirmUnsupported();

// An empty, unlocked keyring.
std::shared_ptr<SignersKeyring> NewSignersKeyring();

// The environment variable that names the user's agent socket.
inline constexpr char kSSHAuthSockEnv[] = "SSH_AUTH_SOCK";

// An agent client over the socket SSH_AUTH_SOCK names; the caller owns it
// (destroying it closes the connection). Fails with ErrNoAgentFound when
// the variable is unset or empty, or when the socket cannot be reached (then
// with a warning "Failed connecting to SSH_AUTH_SOCK").
errors::Result<std::shared_ptr<ssh::AgentClient>> LocalHostAgent();

}  // namespace sshutils
