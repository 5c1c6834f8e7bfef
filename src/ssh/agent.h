// The SSH agent protocol: Keyring, the operations an agent offers (list,
// sign, add, remove, remove all, lock, unlock, signers); a client that is
// such a Keyring over the socket SSH_AUTH_SOCK names or a forwarded agent
// channel; and a server that serves any Keyring to agent clients over a
// Unix socket or a channel. RSA signatures honour the rsa-sha2-256/512 flags
// of sign requests: modern servers refuse SHA-1 signatures.
//
// An AgentClient may be used from several threads (requests take turns).
// ServeAgent runs on the caller's thread; ServeAgentSocket runs one thread
// per connection and joins them before it returns.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "ssh/stream.h"
#include "ssh/transport.h"

namespace ssh {

enum AgentMsg : uint8_t {
  kAgentFailure = 5,
  kAgentSuccess = 6,
  kAgentRequestIdentities = 11,
  kAgentIdentitiesAnswer = 12,
  kAgentSignRequest = 13,
  kAgentSignResponse = 14,
  kAgentAddIdentity = 17,
  kAgentRemoveIdentity = 18,
  kAgentRemoveAllIdentities = 19,
  kAgentLock = 22,
  kAgentUnlock = 23,
  kAgentAddIDConstrained = 25,
  kAgentExtension = 27,
};

// The extension that binds an agent connection to a hop.
inline constexpr char kAgentSessionBind[] = "session-bind@openssh.com";

// Sign request flags.
inline constexpr uint32_t kAgentRSASHA256 = 2;
inline constexpr uint32_t kAgentRSASHA512 = 4;

// The largest agent message either side takes.
inline constexpr size_t kMaxAgentMessage = 256 * 1024;
// Keys in one identities answer.
inline constexpr size_t kMaxAgentKeys = 2048;

// The agent answered SSH_AGENT_FAILURE.
const errors::Error& ErrAgentFailure();  // "ssh: agent refused the request"

// One key an agent holds.
struct AgentKey {
  PublicKey Key;
  std::string Comment;
};

// Constraints of an added key (SSH_AGENTC_ADD_ID_CONSTRAINED).
enum AgentConstraint : uint8_t {
  kAgentConstrainLifetime = 1,
  kAgentConstrainConfirm = 2,
  kAgentConstrainExtension = 255,
};

// A constraint extension: its name and its details, which the extensions
// OpenSSH defines carry as one string (the string's contents are kept).
struct AgentConstraintExtension {
  std::string Name;
  Bytes Details;
  friend bool operator==(const AgentConstraintExtension&,
                         const AgentConstraintExtension&) = default;
};

// A key a client asks an agent to hold, with its constraints.
struct AddedKey {
  std::shared_ptr<EVP_PKEY> PrivateKey;
  // The certificate of the key; empty (Empty()) for a plain key.
  PublicKey Certificate;
  std::string Comment;
  // Seconds the agent may hold the key; 0: no limit.
  uint32_t LifetimeSecs = 0;
  // Each use must be confirmed by the agent's user.
  bool ConfirmBeforeUse = false;
  std::vector<AgentConstraintExtension> ConstraintExtensions;

  bool Constrained() const {
    return LifetimeSecs != 0 || ConfirmBeforeUse || !ConstraintExtensions.empty();
  }
};

// An add-identity message (SSH_AGENTC_ADD_IDENTITY, or
// SSH_AGENTC_ADD_ID_CONSTRAINED when the key has constraints), type byte
// included. The caller should wipe it after use: it holds the private key.
// Fails for a key type this package does not know.
errors::Result<Bytes> MarshalAddedKey(const AddedKey& key);
// Parses an add-identity message (type byte included). The private key must
// match its certificate. Fails with a malformed-data error (an unknown
// constraint is one), ErrUnknownKeyType, or the certificate's parse error.
errors::Result<AddedKey> ParseAddedKey(ByteView message);

// What an agent offers; an agent server serves one. List and Sign are
// required; the others default to refusing (an agent client sees
// SSH_AGENT_FAILURE). A Keyring must allow calls from several threads.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual errors::Result<std::vector<AgentKey>> List(const ctx::Context& c) = 0;
  // Signs data with the key whose blob this is; flags as in the request.
  virtual errors::Result<Signature> Sign(const ctx::Context& c, const PublicKey& key, ByteView data,
                                         uint32_t flags) = 0;
  // One signer per listed key; by default they sign through Sign with the
  // flags of the algorithm asked for, and this keyring must outlive them.
  virtual errors::Result<std::vector<std::shared_ptr<Signer>>> Signers(const ctx::Context& c);
  virtual errors::Status Add(const ctx::Context& c, const AddedKey& key);
  virtual errors::Status Remove(const ctx::Context& c, const PublicKey& key);
  virtual errors::Status RemoveAll(const ctx::Context& c);
  virtual errors::Status Lock(const ctx::Context& c, std::string_view passphrase);
  virtual errors::Status Unlock(const ctx::Context& c, std::string_view passphrase);
};

// The signature algorithm a sign request's flags ask of a key of this type
// (rsa-sha2-512 for kAgentRSASHA512, rsa-sha2-256 for kAgentRSASHA256,
// ssh-rsa for neither; the key's own algorithm for other types).
std::string AgentSignatureAlgorithm(const PublicKey& key, uint32_t flags);
// The flags that ask for this signature algorithm.
uint32_t AgentFlagsFor(std::string_view algorithm);

// A keyring of signers held in memory, with their comments. Add, Remove and
// RemoveAll work; Add refuses keys with constraints, which this keyring
// cannot honour (a key meant to expire or to ask first must not be held
// without that). Lock and Unlock are refused.
std::shared_ptr<Keyring> NewSignerKeyring(
    std::vector<std::pair<std::shared_ptr<Signer>, std::string>> keys);

// An agent over the protocol. Every operation fails with ErrAgentFailure
// when the agent refuses, with the stream's error, or with a malformed-data
// error for an answer out of place. Keys of kinds this package does not
// know are left out of List and Signers; security keys are listed, and sign
// through the agent.
class AgentClient : public Keyring {
 public:
  // Speaks to the agent over stream (a Unix socket or a channel stream).
  explicit AgentClient(std::shared_ptr<Stream> stream);
  // Connects to the Unix socket at path (SSH_AUTH_SOCK). Fails with the
  // system's error.
  static errors::Result<std::shared_ptr<AgentClient>> Dial(const std::string& path);

  errors::Result<std::vector<AgentKey>> List(const ctx::Context& c) override;
  errors::Result<Signature> Sign(const ctx::Context& c, const PublicKey& key, ByteView data,
                                 uint32_t flags) override;
  errors::Status Add(const ctx::Context& c, const AddedKey& key) override;
  errors::Status Remove(const ctx::Context& c, const PublicKey& key) override;
  errors::Status RemoveAll(const ctx::Context& c) override;
  errors::Status Lock(const ctx::Context& c, std::string_view passphrase) override;
  errors::Status Unlock(const ctx::Context& c, std::string_view passphrase) override;
  // Binds this connection to a hop (OpenSSH's "session-bind@openssh.com"
  // extension): the agent checks the exchange signature and from then on
  // applies the destination constraints of its keys (ssh-add -h) to every
  // request on the connection. forwarding says the connection is served to
  // that hop as its forwarded agent, not used to authenticate to it. Fails
  // with ErrAgentFailure when the agent refuses (one that lacks the
  // extension has no destination constraints either), or as Call does.
  errors::Status BindSession(const ctx::Context& c, const SessionBinding& hop, bool forwarding);
  // Closes the connection to the agent: calls waiting on it and every later
  // call fail with the stream's error. Idempotent; safe from any thread.
  void Close();

 private:
  errors::Result<Bytes> Call(const ctx::Context& c, ByteView request);
  // A request answered by SSH_AGENT_SUCCESS.
  errors::Status Simple(const ctx::Context& c, ByteView request);
  // Lock or unlock.
  errors::Status WithPassphrase(const ctx::Context& c, uint8_t type, std::string_view passphrase);

  std::shared_ptr<Stream> stream_;
  std::mutex mu_;
};

// Answers agent requests from stream with keyring until the stream ends
// (not an error) or c ends. Fails with the stream's error, or a
// malformed-data error for a message that cannot be framed.
errors::Status ServeAgent(const ctx::Context& c, Stream& stream, Keyring& keyring);

// Accepts connections on a listening Unix socket and serves each on its own
// thread until c ends; then closes them and joins the threads. Fails with
// the system's error when accept fails.
errors::Status ServeAgentSocket(const ctx::Context& c, int listen_fd, Keyring& keyring);

// A listening Unix socket at path, mode 0600. Fails with the system's error.
errors::Result<int> ListenUnix(const std::string& path);

// A Stream over a channel: reads its data, writes to it, and Close sends EOF
// and close. For agent and forwarded connections carried inside SSH.
std::shared_ptr<Stream> NewChannelStream(std::shared_ptr<Channel> channel);

}  // namespace ssh
