// The in-process SSH client's public types: Client (one hop's SSH client,
// reached by an ssh_config alias), Transport (a byte stream established
// before SSH runs over it, such as a gateway stream), the Callbacks through
// which a client asks its user, NullCallbacks (refuse everything), and the
// InProcessClient record over a dialled stream.
//
// Threads: a Client is connected from one thread; Close, Done, Err and the
// getters may be called from any thread, also while it connects. Callbacks
// are called from the connecting thread, except the password and
// keyboard-interactive ones, which run on a thread of the client's
// authentication manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conc/event.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/agent.h"
#include "ssh/client.h"
#include "ssh/stream.h"
#include "ssh/transport.h"
#include "ssh/userauth.h"
#include "sshutils/callbacks.h"
#include "sshutils/client_config.h"
#include "sshutils/conf/host.h"

namespace local::sshclient {

class authManager;
class ServerAlive;

// Custom options of a block that the connection planner writes: a
// std::map<std::string, std::string> whose "enable" holds the client-trust
// forwarding setting, and a std::map<std::string, bool> whose "enable" turns
// service authentication on.
inline constexpr char kClientTrustForwardOption[] = "ClientTrustForward";
inline constexpr char kServiceAuthOption[] = "ServiceAuth";

// Unanswered keep-alives in a row after which the target counts as gone,
// when the block names no ServerAliveCountMax (OpenSSH's default).
inline constexpr int kDefaultServerAliveCountMax = 3;

// "host key rejected": the add-host-key callback declined the key, or strict
// host-key checking refused it.
const errors::Error& ErrHostkeyRejected();

// The callbacks of one client.
struct Callbacks {
  // Public-key sources carried with the client; keys for the handshake come
  // from identity files and agents.
  std::vector<sshutils::PubkeyAuthCallbackFunc> PubkeyAuthCallbacks;
  // Decides on an unknown or changed host key.
  sshutils::AllowAddHostKeyCallbackFunc AllowAddHostKeyCallback;
  // Asks keyboard-interactive questions, and key passphrases.
  sshutils::KBInteractiveCallbackFunc KBInteractiveCallback;
  sshutils::PasswordCallbackFunc PasswordCallback;
  sshutils::WarningCallbackFunc WarningCallback;
  // May waive host-key checking for a host.
  sshutils::AllowSkipHostKeyVerificationCallback AllowSkipHostKeyVerificationCallback;
  // When set, replaces the client's own host-key check entirely.
  ssh::HostKeyCallbackFunc HostKeyCallback;
  // When set, shows the server's banner.
  sshutils::BannerCallback BannerCallback;
};

// The process-wide callbacks that refuse everything, made once: the default
// key source as the one public-key source; host keys refused with
// ErrNoMorePrompts; password and keyboard-interactive questions answered
// with ErrNoMorePrompts without calling the checker; warnings dropped;
// host-key checking never waived; no host-key or banner callback.
const Callbacks& NullCallbacks();

// What ConnectRaw hands over: the transport after the handshake and user
// authentication, before the connection protocol runs on it, with the ends
// of the stream below it.
struct RawConnection {
  std::unique_ptr<ssh::Transport> Transport;
  ssh::Client::Ends Ends;
  // Whether the caller takes the peer's channel opens and global requests
  // (from the connection that ConnectWith builds). A caller that takes the
  // channel opens also serves the agent to the server itself.
  ssh::ConnectionConfig Config;
};

// The client's agents: the joined agent and its signers.
struct AgentSigners {
  std::shared_ptr<ssh::Keyring> Agent;
  std::vector<std::shared_ptr<ssh::Signer>> Signers;
};

class Client {
 public:
  virtual ~Client() = default;
  // The authentication override set on the client; null when none is.
  virtual std::shared_ptr<const sshutils::AuthProvider> AuthProvider() const = 0;
  // Ends the client and releases what it holds. Idempotent.
  virtual errors::Status Close() = 0;
  // Handshake, authentication and the connection protocol, agent
  // forwarding set up.
  virtual errors::Result<std::shared_ptr<ssh::Client>> Connect(const ctx::Context& c) = 0;
  // Handshake and authentication only.
  virtual errors::Result<RawConnection> ConnectRaw(const ctx::Context& c) = 0;
  // The connection protocol over what ConnectRaw returned, with the
  // keep-alives the block asks for (keepalive.h) from the start.
  virtual errors::Result<std::shared_ptr<ssh::Client>> ConnectWith(const ctx::Context& c,
                                                                   RawConnection conn) = 0;
  // Fires when the client has ended.
  virtual std::shared_ptr<const conc::Event> Done() const = 0;
  // Why the client ended; nil while it runs and after a plain Close.
  virtual errors::Error Err() const = 0;
  virtual errors::Result<AgentSigners> GetSSHAgentSigners(const ctx::Context& c) = 0;
  // The agent to serve to hop's forwarded agent channels: the own keyring,
  // and a connection of its own to the local agent, bound to hop as a
  // forwarding (session-bind@openssh.com) so that the agent applies its
  // destination constraints (ssh-add -h); null when there is no agent.
  virtual errors::Result<std::shared_ptr<ssh::Keyring>> ForwardingAgent(
      const ctx::Context& c, const ssh::SessionBinding& hop) = 0;
  // The host the client connects to.
  virtual std::string GetTarget() const = 0;
  // The block's User.
  virtual std::string GetUser() const = 0;
  virtual bool IsForwardAgentEnabled() const = 0;
  virtual bool IsForwardClientTrustEnabled() const = 0;
  // The block's client-trust-forwarding word ("always", "ask", "never");
  // empty when the block sets none.
  virtual std::string ForwardClientTrustSetting() const = 0;
  virtual bool IsServiceAuthEnabled() const = 0;
  // The keep-alive period the block asks for; zero for none. ConnectWith
  // starts the keep-alives; nobody else need.
  virtual std::chrono::seconds ServerAliveInterval() const = 0;
  // How many keep-alives in a row may go unanswered before the target
  // counts as gone: the block's ServerAliveCountMax, else
  // kDefaultServerAliveCountMax.
  virtual int ServerAliveCountMax() const = 0;
};

// A byte stream that must be established before SSH runs over it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual errors::Status Close() = 0;
  // The stream; available before Connect.
  virtual std::shared_ptr<ssh::Stream> Conn() = 0;
  // Establishes the stream.
  virtual errors::Status Connect(const ctx::Context& c) = 0;
  virtual std::shared_ptr<const conc::Event> Done() const = 0;
  // Why the transport ended.
  virtual errors::Error Err() const = 0;
  // True when the transport itself has authenticated the far end, so that
  // SSH host-key checking may be waived.
  virtual bool HostVerified() const = 0;
  // The receive window the SSH channels over this transport offer; 0 for
  // the connection's default. A transport whose own buffers hold much of
  // what is on its way asks for more, else those bytes use up the window
  // and the sender waits for room that is only in transit.
  virtual uint32_t ChannelWindow() const { return 0; }
};

// The in-process client over a dialled stream. Owns its block, the stream,
// the connection to the local agent once opened, the agent-forwarding
// service once started, the keep-alives of its connection, and its
// authentication manager, whose callback threads end and are joined when
// the client is closed or destroyed.
class InProcessClient : public Client {
 public:
  // The authentication override; set by the caller after construction,
  // before connecting.
  std::shared_ptr<const sshutils::AuthProvider> AProvider;
  // The ends of the stream as its dialler knows them (a TCP socket's
  // addresses); host-key checks look the remote one up. When unset, a hop
  // transport's own report is used.
  ssh::Client::Ends StreamEnds;
  // The receive window of the connection's channels; 0 for the default.
  uint32_t ChannelWindow = 0;

  InProcessClient(std::string target, std::unique_ptr<sshutils::conf::Host> cfg,
                  std::shared_ptr<ssh::Stream> conn, bool proxy_mode, Callbacks callbacks);
  ~InProcessClient() override;
  InProcessClient(const InProcessClient&) = delete;
  InProcessClient& operator=(const InProcessClient&) = delete;

  std::shared_ptr<const sshutils::AuthProvider> AuthProvider() const override { return AProvider; }
  // Ends the client: the authentication manager's callbacks are cancelled
  // and joined, the agent connection and the stream closed (which ends the
  // SSH connection over it), the forwarding service joined, Done fired.
  // Idempotent; never fails.
  errors::Status Close() override;
  errors::Result<std::shared_ptr<ssh::Client>> Connect(const ctx::Context& c) override;
  // The handshake over the stream, naming the server by the target, and
  // user authentication. A failed handshake closes the stream.
  errors::Result<RawConnection> ConnectRaw(const ctx::Context& c) override;
  // The connection protocol over conn, with keep-alives every
  // ServerAliveInterval until Close or the connection's end; with
  // ForwardAgent on, an agent at hand and a caller that does not take the
  // channel opens itself, the server's agent channels are served from the
  // joined agent (the client then takes every channel open of the peer:
  // other kinds are refused).
  errors::Result<std::shared_ptr<ssh::Client>> ConnectWith(const ctx::Context& c,
                                                           RawConnection conn) override;
  std::shared_ptr<const conc::Event> Done() const override { return done_; }
  errors::Error Err() const override;
  // The joined agent (own keyring, then the local agent unless in proxy
  // mode), built at the first call that finds one and kept; a null agent
  // with no signers when none is available.
  errors::Result<AgentSigners> GetSSHAgentSigners(const ctx::Context& c) override;
  // The joined agent's own keyring; unless in proxy mode, a new connection
  // to the local agent, bound to hop, kept until Close. An agent that
  // refuses the binding (it lacks the extension, and so any destination
  // constraint) is used unbound, as OpenSSH does; one that fails otherwise
  // is left out.
  errors::Result<std::shared_ptr<ssh::Keyring>> ForwardingAgent(
      const ctx::Context& c, const ssh::SessionBinding& hop) override;

  // The block's HostName when set (even empty), else the target.
  std::string GetTarget() const override;
  std::string GetUser() const override;
  bool IsForwardAgentEnabled() const override;
  bool IsForwardClientTrustEnabled() const override;
  std::string ForwardClientTrustSetting() const override;
  bool IsServiceAuthEnabled() const override;
  std::chrono::seconds ServerAliveInterval() const override;
  int ServerAliveCountMax() const override;

  const Callbacks& callbacks() const { return callbacks_; }
  const sshutils::conf::Host& cfg() const { return *cfg_; }
  authManager& AuthManager() { return *auth_manager_; }
  const std::shared_ptr<ssh::Stream>& conn() const { return conn_; }
  bool proxyMode() const { return proxy_mode_; }

  // The library settings for this client's block.
  errors::Result<sshutils::ClientSettings> clientConfig(const ctx::Context& c);
  // The host-key check for host reached at remote (the client's own,
  // used unless the callbacks bring one).
  // block is the client's block as expanded for the connection.
  errors::Status hostKeyCallbackFunc(const ctx::Context& c, const sshutils::conf::Host& block,
                                     const std::string& host, const netaddr::Addr& remote,
                                     const ssh::PublicKey& key);
  // The key's fingerprint by the block's FingerprintHash, and its type.
  std::pair<std::string, std::string> fingerprint(const ssh::PublicKey& key) const;
  ssh::KeyboardInteractiveFunc keyboardInteractiveChallengeFunc(const ctx::Context& c);
  std::function<errors::Result<std::string>()> passwordCallbackFunc(const ctx::Context& c);

 private:
  // The own in-memory agent from the block's agent keys, or null when it is
  // not enabled.
  errors::Result<std::shared_ptr<ssh::Keyring>> newVardekoAgent(const ctx::Context& c);
  // Serves agent channels of client from agent on a thread of this client,
  // after asking the server to forward them.
  errors::Status forwardAgent(const ctx::Context& c, const std::shared_ptr<ssh::Client>& client,
                              std::shared_ptr<ssh::Keyring> agent);
  ssh::Client::Ends ends() const;

  const Callbacks callbacks_;
  const std::unique_ptr<sshutils::conf::Host> cfg_;
  const std::string target_;
  const std::unique_ptr<authManager> auth_manager_;
  const std::shared_ptr<ssh::Stream> conn_;
  const bool proxy_mode_;
  const std::shared_ptr<conc::Event> done_;

  mutable std::mutex mu_;
  std::shared_ptr<ssh::AgentClient> agent_conn_;  // the local agent, once opened
  std::shared_ptr<ssh::Keyring> agent_;
  std::shared_ptr<ssh::Keyring> own_agent_;  // agent_'s own keyring, or null
  // Connections to the local agent bound to a hop for forwarding.
  std::vector<std::shared_ptr<ssh::AgentClient>> forwarding_conns_;
  errors::Error err_;
  bool closed_ = false;
  // The forwarding service: its context's cancel, its thread, and the
  // session that carries the forwarding request for the connection's life.
  std::optional<ctx::CancelFunc> forward_cancel_;
  std::thread forward_thread_;
  std::shared_ptr<ssh::Channel> forward_session_;
  // The keep-alives of the connection ConnectWith built.
  std::unique_ptr<ServerAlive> alive_;
};

// A client over conn for target with the block cfg; the callbacks'
// members are stored as given. Never fails.
errors::Result<std::unique_ptr<InProcessClient>> NewInProcessClientWithCallbacks(
    std::string target, std::unique_ptr<sshutils::conf::Host> cfg,
    std::shared_ptr<ssh::Stream> conn, bool proxy_mode, Callbacks callbacks);

}  // namespace local::sshclient
