// Two more clients. InProcessClientWithTransport runs the in-process client
// over a Transport (an access gateway's stream) instead of a dialled one:
// the transport is established first, then SSH runs over it, and when the
// transport has itself authenticated the far end the host-key check is
// waived for exactly that stream. NoOpClient is a placeholder that answers
// everything with empty results and a log record, for a holder that must
// answer early questions before it has dialled its real client.
//
// Threads: as Client. Done returns one signal per client, made at
// construction, that fires once both the inner client and the transport
// have ended; no thread waits for it.
#pragma once

#include <memory>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/sshclient/client.h"
#include "slog/slog.h"
#include "sshutils/conf/host.h"

namespace local::sshclient {

class InProcessClientWithTransport : public Client {
 public:
  InProcessClientWithTransport(std::unique_ptr<InProcessClient> inner,
                               std::shared_ptr<Transport> transport);
  ~InProcessClientWithTransport() override;

  // None: an authentication override is not offered on a transport hop.
  std::shared_ptr<const sshutils::AuthProvider> AuthProvider() const override { return nullptr; }
  // The inner client's Close, then the transport's, even when the first
  // failed; both failures joined.
  errors::Status Close() override;
  // The transport's Connect first: when it fails, that failure is returned
  // and no SSH byte is sent.
  errors::Result<std::shared_ptr<ssh::Client>> Connect(const ctx::Context& c) override;
  errors::Result<RawConnection> ConnectRaw(const ctx::Context& c) override;
  errors::Result<std::shared_ptr<ssh::Client>> ConnectWith(const ctx::Context& c,
                                                           RawConnection conn) override {
    return inner_->ConnectWith(c, std::move(conn));
  }
  std::shared_ptr<const conc::Event> Done() const override { return done_; }
  // The transport's.
  errors::Error Err() const override { return transport_->Err(); }
  errors::Result<AgentSigners> GetSSHAgentSigners(const ctx::Context& c) override {
    return inner_->GetSSHAgentSigners(c);
  }
  errors::Result<std::shared_ptr<ssh::Keyring>> ForwardingAgent(
      const ctx::Context& c, const ssh::SessionBinding& hop) override {
    return inner_->ForwardingAgent(c, hop);
  }
  std::string GetTarget() const override { return inner_->GetTarget(); }
  std::string GetUser() const override { return inner_->GetUser(); }
  bool IsForwardAgentEnabled() const override { return inner_->IsForwardAgentEnabled(); }
  bool IsForwardClientTrustEnabled() const override {
    return inner_->IsForwardClientTrustEnabled();
  }
  std::string ForwardClientTrustSetting() const override {
    return inner_->ForwardClientTrustSetting();
  }
  bool IsServiceAuthEnabled() const override { return inner_->IsServiceAuthEnabled(); }
  std::chrono::seconds ServerAliveInterval() const override {
    return inner_->ServerAliveInterval();
  }
  int ServerAliveCountMax() const override { return inner_->ServerAliveCountMax(); }

  InProcessClient& Inner() { return *inner_; }
  Transport& transport() { return *transport_; }

 private:
  const std::unique_ptr<InProcessClient> inner_;
  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<conc::Event> done_;
  // Registered on the two done signals; each fires done_ once both fired.
  ctx::Registration inner_done_, transport_done_;
};

// The client over transport for target (the name the handshake is given)
// with block: DefaultCallbacks with the transport's skip rule, and the given
// host-key and banner callbacks (each may be empty; without a host-key
// callback the client's own check runs, asking the skip rule first). The
// skip rule waives the check only for host name target at the address that
// is the local address of the transport's stream, and only while the
// transport reports HostVerified. The context is not used. Fails only when
// DefaultCallbacks does.
errors::Result<std::unique_ptr<InProcessClientWithTransport>> NewInProcessClientWithTransport(
    const ctx::Context& c, std::string target, std::unique_ptr<sshutils::conf::Host> block,
    std::shared_ptr<Transport> transport, bool proxy_mode, ssh::HostKeyCallbackFunc host_key,
    sshutils::BannerCallback banner);

// The placeholder: every operation logs Info "NoOpClient <operation>
// called" on its logger and answers with nothing: no error, no client or
// connection, empty texts, false, zero, and a done signal already fired (a
// new one for each call).
class NoOpClient : public Client {
 public:
  explicit NoOpClient(slog::Logger l) : l(std::move(l)) {}

  std::shared_ptr<const sshutils::AuthProvider> AuthProvider() const override;
  errors::Status Close() override;
  errors::Result<std::shared_ptr<ssh::Client>> Connect(const ctx::Context& c) override;
  // An empty connection: no transport, so nothing to take channels or
  // requests from.
  errors::Result<RawConnection> ConnectRaw(const ctx::Context& c) override;
  errors::Result<std::shared_ptr<ssh::Client>> ConnectWith(const ctx::Context& c,
                                                           RawConnection conn) override;
  std::shared_ptr<const conc::Event> Done() const override;
  errors::Error Err() const override;
  errors::Result<AgentSigners> GetSSHAgentSigners(const ctx::Context& c) override;
  // No agent.
  errors::Result<std::shared_ptr<ssh::Keyring>> ForwardingAgent(
      const ctx::Context&, const ssh::SessionBinding&) override {
    return std::shared_ptr<ssh::Keyring>();
  }
  std::string GetTarget() const override;
  std::string GetUser() const override;
  bool IsForwardAgentEnabled() const override;
  bool IsForwardClientTrustEnabled() const override;
  std::string ForwardClientTrustSetting() const override { return ""; }
  bool IsServiceAuthEnabled() const override;
  std::chrono::seconds ServerAliveInterval() const override;
  int ServerAliveCountMax() const override;

  slog::Logger l;
};

std::unique_ptr<NoOpClient> NewNoOpClient(slog::Logger l);

}  // namespace local::sshclient
