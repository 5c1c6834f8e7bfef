// The launcher's implementation record, shared by its files: the states and
// routing (launcher.cpp), the broker flows (broker_flows.cpp) and the gateway
// flow (gateway_flow.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/sdk/connection_info.h"
#include "local/browserlauncher/browserlauncher.h"
#include "local/clientproxy/clientproxy.h"
#include "local/portforward/portforward.h"
#include "local/rdpto/launcher.h"
#include "local/rdpto/run_viewer.h"

namespace local::rdpto {

using launcherState = std::string;

// Good for one Launch only: a second call fails with the state named, "done" after a finished
// session or "active" after a failed resolution, so a retry needs a new object.
class defaultClientLauncher final : public ClientLauncher {
 public:
  defaultClientLauncher(slog::Logger l, std::shared_ptr<client::sdk::TeamClient> teamClient,
                        std::string rdpTargetServer, std::vector<std::string> bastions,
                        std::shared_ptr<const vdk::config::Config> conf, std::string share,
                        std::optional<client::sdk::UserAccessMethod> selectedUserAccessMethod,
                        std::optional<client::sdk::RequestOptions> requestOptions);

  errors::Status Launch(const ctx::Context& c) override;

 private:
  // Move-only because of the unique_ptr: the service has one owner at a time, and its context and
  // stop function travel with it.
  struct openedForward {
    std::unique_ptr<local::portforward::Service> service;
    ctx::Context context;  // Run's; ends with stop
    ctx::CancelFunc stop;
  };

  errors::Status resolve(const ctx::Context& c,
                         const local::browserlauncher::BrowserLauncher& browser);
  // All warnings are joined with newlines into one question, so two warnings cost one answer. A no
  // returns the user-cancelled error.
  errors::Status confirmWarnings(const ctx::Context& c);
  errors::Status runResolved(const ctx::Context& c);
  errors::Result<openedForward> establishForward(const ctx::Context& c,
                                                 const std::string& destination);

  errors::Status performBrokeredRDP(const ctx::Context& c, const client::sdk::RDPConnectionHop& hop,
                                    Viewer& viewer, const std::string& destination);
  // The password arrives sealed to the key sent in the connection information request, so only
  // that same request's private key opens it.
  errors::Status performPasswordRDP(const ctx::Context& c, const client::sdk::RDPConnectionHop& hop,
                                    Viewer& viewer, const std::string& destination);
  // No broker session here: the viewer gets a placeholder password and the relayed server
  // certificate, where the broker flows give it a fingerprint.
  errors::Status performGatewayedRDP(
      const ctx::Context& c, const client::sdk::GatewayConnectionHop& hop, Viewer& viewer,
      const std::string& destination,
      const std::optional<client::sdk::UserAccessMethod>& chosenUserAccessMethod);

  // The broker flows' common end: the transport client pinned to the
  // target's broker, the session with password, the server's fingerprint,
  // the proxy and the viewer.
  errors::Status runBrokerSession(const ctx::Context& c, const client::sdk::RDPConnectionHop& hop,
                                  Viewer& viewer, const std::string& destination,
                                  const std::string& certificate, const std::string& privateKey,
                                  bool passwordLogin, std::optional<std::string> password,
                                  const std::string& username);
  // The set-up fields every flow fills alike.
  ViewerSetup baseSetup() const;

  slog::Logger l_;
  // A plain string, quoted as it stands in the not-ready error; the compiler does not catch a
  // misspelt state.
  launcherState state_;
  std::shared_ptr<client::sdk::TeamClient> teamClient_;
  std::string rdpTargetServer_;
  std::vector<std::string> bastions_;
  std::shared_ptr<const vdk::config::Config> conf_;
  std::string share_;
  // Starts null. A display name can do without the record, but a brokered session cannot: the
  // record carries the broker's pinned certificates.
  std::shared_ptr<const client::sdk::Server> server_;
  client::sdk::ConnectionInfo connectionInfo_;
  std::optional<client::sdk::UserAccessMethod> selectedUserAccessMethod_;
  std::optional<client::sdk::RequestOptions> requestOptions_;
  std::shared_ptr<local::clientproxy::Listener> localListener_;
  int localPort_ = 0;
  bool localFullscreen_ = false;
  // Kept apart from the sizes because zero is a size too: parseScreensize accepts "0x0" as a
  // resolution but reports none for an empty string.
  bool localHasResolution_ = false;
  uint32_t localWidth_ = 0;
  uint32_t localHeight_ = 0;
  std::optional<client::sdk::RDPFileSettings> rdpFileSettings_;
};

}  // namespace local::rdpto
