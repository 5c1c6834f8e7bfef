/*
 * Builds the client around a dialled stream, takes it down again and answers questions about its
 * block. The getters read the block and target, whose pointers and values are fixed at
 * construction, so they take no lock. What changes while the client runs sits behind mu_: Close
 * moves it into locals under the lock, then ends it with the lock released. Done fires as the last
 * step.
 */
#include "local/sshclient/client.h"

#include <any>
#include <map>
#include <utility>

#include "local/sshclient/auth_manager.h"
#include "local/sshclient/keepalive.h"
#include "local/sshclient/port_forward.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/errors.h"

namespace local::sshclient {

const Callbacks& NullCallbacks() {
  // Built at the first call, with initialisation that is safe across threads. The object is const
  // and shared, so a caller that wants one callback different copies it and changes the copy.
  static const Callbacks null = [] {
    Callbacks cb;
    cb.PubkeyAuthCallbacks = {DefaultPubkeyAuthCallback};
    cb.AllowAddHostKeyCallback =
        [](const ctx::Context&, const std::string&, const std::string&, const std::string&,
           const std::string&, sshutils::HostkeyPromptStatus,
           const std::optional<sshutils::KnownHost>&,
           const std::optional<sshutils::KnownHost>&) -> errors::Result<bool> {
      return errors::Fail(sshutils::ErrNoMorePrompts());
    };
    cb.KBInteractiveCallback = [](const ctx::Context&, const std::string&, const std::string&,
                                  const std::vector<sshutils::Question>&,
                                  const sshutils::KBInteractiveCheckerFunc&) -> errors::Status {
      return errors::Fail(sshutils::ErrNoMorePrompts());
    };
    cb.PasswordCallback = [](const ctx::Context&, const std::string&, const std::string&,
                             const sshutils::PasswordCheckerFunc&) -> errors::Status {
      return errors::Fail(sshutils::ErrNoMorePrompts());
    };
    cb.WarningCallback = [](terminal::OwnText, std::span<const text::Arg>) {};
    // Declining to waive the check is an ordinary answer, so this gives false where the prompts
    // above give an error.
    cb.AllowSkipHostKeyVerificationCallback =
        [](const std::string&, const std::string&) -> errors::Result<bool> { return false; };
    return cb;
  }();
  return null;
}

// A null cfg becomes an empty block, which lets every getter dereference cfg_ unchecked. A null
// conn is kept as it is, and Close tests for it.
InProcessClient::InProcessClient(std::string target, std::unique_ptr<sshutils::conf::Host> cfg,
                                 std::shared_ptr<ssh::Stream> conn, bool proxy_mode,
                                 Callbacks callbacks)
    : callbacks_(std::move(callbacks)),
      cfg_(cfg ? std::move(cfg) : std::make_unique<sshutils::conf::Host>()),
      target_(std::move(target)),
      auth_manager_(std::make_unique<authManager>()),
      conn_(std::move(conn)),
      proxy_mode_(proxy_mode),
      done_(std::make_shared<conc::Event>()) {}

InProcessClient::~InProcessClient() { (void)Close(); }

// A second call finds the moved-out members empty and passes over them.
errors::Status InProcessClient::Close() {
  // The callbacks first: they may be waiting on the stream's handshake.
  auth_manager_->Close();
  std::shared_ptr<ssh::AgentClient> agent_conn;
  std::vector<std::shared_ptr<ssh::AgentClient>> forwarding;
  std::optional<ctx::CancelFunc> forward_cancel;
  std::thread forward_thread;
  std::shared_ptr<ssh::Channel> forward_session;
  std::unique_ptr<ServerAlive> alive;
  {
    // The lock covers only the hand-over. Joining a thread under mu_ would deadlock if that thread
    // needed mu_ to finish.
    std::lock_guard lock(mu_);
    closed_ = true;
    alive = std::move(alive_);
    agent_conn = std::move(agent_conn_);
    agent_.reset();
    own_agent_.reset();
    forwarding = std::move(forwarding_conns_);
    // Moving from an optional leaves it engaged, so the exchange is what stops a later Close from
    // calling a moved-from cancel.
    forward_cancel = std::exchange(forward_cancel_, std::nullopt);
    forward_thread = std::move(forward_thread_);
    forward_session = std::move(forward_session_);
  }
  if (agent_conn) agent_conn->Close();
  for (const auto& f : forwarding) f->Close();
  if (conn_) conn_->Close();
  // The stream's end ends the connection, so the service's accept returns.
  if (forward_cancel) (*forward_cancel)();
  // Joined only after the stream is closed and the context cancelled, since either may be what the
  // thread waits on. Destroying a thread still joinable would terminate the process.
  if (forward_thread.joinable()) forward_thread.join();
  alive.reset();
  done_->Fire();
  return {};
}

errors::Error InProcessClient::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string InProcessClient::GetTarget() const { return cfg_->HostName.value_or(target_); }

std::string InProcessClient::GetUser() const { return cfg_->User.value_or(""); }

bool InProcessClient::IsForwardAgentEnabled() const { return cfg_->ForwardAgent.value_or(false); }

// The two switches the connection planner writes as custom options of the
// block; a value of another kind reads as off.
std::string InProcessClient::ForwardClientTrustSetting() const {
  auto v = sshutils::conf::GetCustomOpts(*cfg_, kClientTrustForwardOption);
  if (!v) return "";
  // The pointer form of any_cast gives null for a different type instead of throwing, and the
  // match is exact: a map of string to bool here reads as unset.
  const auto* m = std::any_cast<std::map<std::string, std::string>>(v.get());
  if (m == nullptr) return "";
  auto it = m->find("enable");
  return it == m->end() ? "" : it->second;
}

// "ask" and "always" both count as enabled; "never" and an unset option do not.
bool InProcessClient::IsForwardClientTrustEnabled() const {
  const std::string v = ForwardClientTrustSetting();
  return !v.empty() && v != "never";
}

bool InProcessClient::IsServiceAuthEnabled() const {
  auto v = sshutils::conf::GetCustomOpts(*cfg_, kServiceAuthOption);
  if (!v) return false;
  const auto* m = std::any_cast<std::map<std::string, bool>>(v.get());
  if (m == nullptr) return false;
  auto it = m->find("enable");
  return it != m->end() && it->second;
}

std::chrono::seconds InProcessClient::ServerAliveInterval() const {
  // Unset and negative values both become zero, which means no keep-alives: -5 gives 0, 30 gives
  // 30.
  return std::chrono::seconds(std::max(0, cfg_->ServerAliveInterval.value_or(0)));
}

int InProcessClient::ServerAliveCountMax() const {
  // The default replaces only an unset value: unset gives 3, an explicit 0 stays 0, and -1 is
  // raised to 0.
  return std::max(0, cfg_->ServerAliveCountMax.value_or(kDefaultServerAliveCountMax));
}

errors::Result<std::unique_ptr<InProcessClient>> NewInProcessClientWithCallbacks(
    std::string target, std::unique_ptr<sshutils::conf::Host> cfg,
    std::shared_ptr<ssh::Stream> conn, bool proxy_mode, Callbacks callbacks) {
  return std::make_unique<InProcessClient>(std::move(target), std::move(cfg), std::move(conn),
                                           proxy_mode, std::move(callbacks));
}

}  // namespace local::sshclient
