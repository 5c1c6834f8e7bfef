// fakeClient: the bridge's target side. It dials the target with the
// program's in-process SSH client, planned hop by hop by the ssh launcher
// (resolution, access method and its conditions, connection information,
// per-hop credentials), and presents that client to the bridge: its end,
// agent forwarding on the target's session, the exit
// confirmation after a dial that failed on an unmet access condition, and
// client trust forwarding: a Unix socket the target listens on for the
// session, whose connections come back here to the trust-forwarding server.
//
// Threads: as FakeClientDialer (dialer.h); the closer task started by a
// successful Dial and the trust service's task are joined by the
// destructor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/sdk/proxycommand_client.h"
#include "client/sdk/request.h"
#include "client/sdk/user_access_method.h"
#include "local/proxycommand/dialer.h"
#include "local/proxycommand/observer.h"
#include "local/sshclient/client.h"
#include "local/state/state.h"
#include "nlohmann/json.hpp"
#include "slog/slog.h"
#include "vdk/config/config.h"

namespace local::proxycommand {

// The agent-forwarding request on a session.
inline constexpr std::string_view kAgentForwardRequest = "auth-agent-req@openssh.com";
// The question before trust is forwarded under "ask"; %s is the target.
inline constexpr std::string_view kTrustQuestion =
    "Allow programs on %s to act as you (client trust forwarding)";

namespace detail {
struct TrustListener;
}

// What the dial asks of the ssh launcher: the client of the last hop for
// the target through the bastions, not yet connected. A pending access
// condition fails with an error holding a ConditionalError.
class HopPlanner {
 public:
  virtual ~HopPlanner() = default;
  virtual errors::Result<std::shared_ptr<sshclient::Client>> GetInProcessClient(
      const ctx::Context& c, std::shared_ptr<client::sdk::ProxyCommandClient> api,
      const std::string& target, const std::optional<client::sdk::UserAccessMethod>& uam,
      const client::sdk::RequestOptions& options, const std::vector<std::string>& bastions) = 0;
};
// Makes the launcher for one dial from the configuration and the options;
// fails when no ssh program is found, for instance.
using PlannerFactory = std::function<errors::Result<std::unique_ptr<HopPlanner>>(
    const vdk::config::Config& conf, const ClientOptions& options)>;

struct FakeClientParams {
  std::string target;
  std::vector<std::string> bastions;
  std::optional<client::sdk::UserAccessMethod> userAccessMethod;
  std::map<std::string, nlohmann::json> userAccessMethodFilters;
  bool viaURLHandler = false;
  std::shared_ptr<client::sdk::ProxyCommandClient> proxyCommandClient;
  vdk::config::Config conf;
  std::optional<local::state::TeamState> teamState;
  std::shared_ptr<RequestObserver> requestObserver;  // null: the null observer
  ClientOptions options;
  // Empty: the program's ssh launcher.
  PlannerFactory planner;
};

class FakeClient : public FakeClientDialer {
 public:
  FakeClient(slog::Logger l, FakeClientParams params);
  ~FakeClient() override;

  // Without a link run, no error at once; else "Enter any key to exit?" and
  // the answer, or "context cancelled: %w" when c ends first, or "context
  // cancelled during ConfirmToExit interaction" when the question was
  // cancelled.
  errors::Status ConfirmToExit(const ctx::Context& c) override;
  // The launcher's planning, then the handshake with the target; the
  // connection keeps itself alive as the hop asks (sshclient keepalive.h),
  // with or without a session. Fails
  // with the launcher's error unchanged, a conditional failure unchanged,
  // "SSH client setup: %w" or "SSH connection: %w".
  errors::Result<PeerConn> Dial(const ctx::Context& c) override;
  std::shared_ptr<const conc::Event> Done() const override;
  errors::Error Err() const override;
  errors::Result<std::shared_ptr<ssh::Keyring>> ForwardAgent(const ctx::Context& c,
                                                             ssh::Channel& session,
                                                             bool want_agent_forward) override;
  errors::Result<ClientTrust> ForwardClientTrust(const ctx::Context& c) override;
  errors::Result<bool> HandleForwardedLocalStream(
      const ctx::Context& c, const std::shared_ptr<ssh::NewChannel>& offer) override;

 private:
  std::shared_ptr<sshclient::Client> client() const;
  // Whether trust forwarding asks first: "ask" in the hop's or the local
  // configuration.
  bool trustAsks(const sshclient::Client& sc) const;
  // Asks once, at a terminal only; no terminal is no.
  void confirmTrust(const ctx::Context& c, const sshclient::Client& sc);
  errors::Status trustCallback(const ctx::Context& c, const PeerConn& conn, ssh::Channel& session);
  errors::Status handleForwardClientTrust(const ctx::Context& c);

  slog::Logger l_;
  FakeClientParams p_;
  mutable std::mutex mu_;
  std::shared_ptr<sshclient::Client> sshClient_;
  // The target's session, which the forwarded agent is bound to.
  ssh::SessionBinding hop_;
  std::thread closer_;
  std::shared_ptr<detail::TrustListener> ctListener_;
  // Set by Dial when trust forwarding asks first: the user's answer.
  std::optional<bool> trustConfirmed_;
  std::thread trustService_;
};

// The program's ssh launcher as the dial's planner.
PlannerFactory DefaultPlannerFactory();

}  // namespace local::proxycommand
