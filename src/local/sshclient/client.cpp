#include "local/sshclient/client.h"

#include "local/sshclient/auth_manager.h"
#include "local/sshclient/port_forward.h"
#include "sshutils/errors.h"

namespace local::sshclient {

const Callbacks& NullCallbacks() {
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
    cb.WarningCallback = [](std::string_view, std::span<const text::Arg>) {};
    cb.AllowSkipHostKeyVerificationCallback =
        [](const std::string&, const std::string&) -> errors::Result<bool> { return false; };
    return cb;
  }();
  return null;
}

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

errors::Status InProcessClient::Close() {
  // The callbacks first: they may be waiting on the stream's handshake.
  auth_manager_->Close();
  std::shared_ptr<ssh::Stream> agent_conn;
  {
    std::lock_guard lock(mu_);
    agent_conn = std::move(agent_conn_);
    agent_.reset();
  }
  if (agent_conn) agent_conn->Close();
  if (conn_) conn_->Close();
  done_->Fire();
  return {};
}

errors::Error InProcessClient::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string InProcessClient::GetUser() const { return cfg_->User.value_or(""); }

bool InProcessClient::IsForwardAgentEnabled() const { return cfg_->ForwardAgent.value_or(false); }

std::chrono::seconds InProcessClient::ServerAliveInterval() const {
  return std::chrono::seconds(std::max(0, cfg_->ServerAliveInterval.value_or(0)));
}

errors::Result<std::unique_ptr<InProcessClient>> NewInProcessClientWithCallbacks(
    std::string target, std::unique_ptr<sshutils::conf::Host> cfg,
    std::shared_ptr<ssh::Stream> conn, bool proxy_mode, Callbacks callbacks) {
  return std::make_unique<InProcessClient>(std::move(target), std::move(cfg), std::move(conn),
                                           proxy_mode, std::move(callbacks));
}

}  // namespace local::sshclient
