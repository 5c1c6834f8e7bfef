// The whole REST client of one account: everything of the ProxyCommand and
// device-enrolment views plus login, token and server-agent calls, and the
// account's URL and token. Made by New and DefaultClientFactory (see
// forward_trust_client.h for how views are laid out).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/configuration.h"
#include "client/sdk/device_enrollment_client.h"
#include "client/sdk/proxycommand_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace local::state {
struct TeamState;
}  // namespace local::state

namespace client::sdk {

struct ClientLogin;
struct DeviceInfoOptions;
struct EnrollServer;
struct EnrollServerOptions;
struct PlatformDefinedCapabilitiesResponse;
struct RefreshClientTokenOptions;
struct RefreshServerTokenOptions;
struct ServerAccessCheckRequest;
struct ServerAccessCheckResult;
struct ServerAccountStateRequest;
struct ServerAccountStateResponse;
struct ServerCerts;
struct ServerEvents;
struct ServerSyncOptions;
struct ServerSyncResult;
struct ServerToken;
struct ServiceAuthBody;
struct ServiceAuthToken;
struct TokenInfo;
struct TokenResponse;

class CompositeClient : public virtual ProxyCommandClient, public DeviceEnrollmentClient {
 public:
  // Starts a browser login: posts the device facts document (JSON text,
  // sent unchanged) to "/client_logins". The caller opens the answer's
  // CompleteLoginURL in the browser.
  virtual errors::Result<sdk::ClientLogin> ClientLogin(const ctx::Context& c,
                                                       std::string_view facts) const = 0;
  // Starts a server enrolment (POST "/server_enrollment"); the answer's URL
  // and token URL must pass the host check ("enrollment", "token").
  virtual errors::Result<sdk::EnrollServer> EnrollServer(const ctx::Context& c,
                                                         const EnrollServerOptions& opts) const = 0;
  // The capabilities the platform defines for this server (generated
  // operation); a 404 gives none, with a warning.
  virtual errors::Result<PlatformDefinedCapabilitiesResponse> PlatformDefinedCapabilities(
      const ctx::Context& c) const = 0;
  // A renewed device token (POST "/refresh_client_token" with the facts as
  // the whole body).
  virtual errors::Result<std::string> RefreshClientToken(
      const ctx::Context& c, const RefreshClientTokenOptions& opts) const = 0;
  // Binds a login's token to account (see tokens.h); the caller saves the
  // state, unless this failed.
  virtual errors::Result<std::shared_ptr<local::state::TeamState>> RefreshClientTokenOnUserBinding(
      const ctx::Context& c, const RefreshClientTokenOptions& opts, const TokenResponse& login,
      std::shared_ptr<local::state::TeamState> account) const = 0;
  // A renewed server token and the server's clock (POST
  // "/refresh_server_token", sent once).
  virtual errors::Result<ServerToken> RefreshServerToken(
      const ctx::Context& c, const RefreshServerTokenOptions& opts) const = 0;
  // Who of request's team users may use this server, in the request's
  // order, and when to ask again (POST "/server_access_check", sent once).
  virtual errors::Result<ServerAccessCheckResult> ServerAccessCheck(
      const ctx::Context& c, const ServerAccessCheckRequest& request) const = 0;
  // The password policies of the server's local accounts (POST
  // "/server_account_state", sent once).
  virtual errors::Result<ServerAccountStateResponse> ServerAccountState(
      const ctx::Context& c, const ServerAccountStateRequest& request) const = 0;
  // The certificates the server is to trust (GET "/server_certs").
  virtual errors::Result<sdk::ServerCerts> ServerCerts(const ctx::Context& c) const = 0;
  // Reports events (POST "/server_events"; the answer's body is not read).
  virtual errors::Status ServerEvents(const ctx::Context& c,
                                      const sdk::ServerEvents& events) const = 0;
  // The users, groups, trusts, options and entitlements the server should
  // have (generated operation); see agent.h for what comes back.
  virtual ServerSyncResult ServerSync(const ctx::Context& c,
                                      const ServerSyncOptions& opts) const = 0;
  // A service token for a user id (POST "/service_auth").
  virtual errors::Result<ServiceAuthToken> ServiceAuth(const ctx::Context& c,
                                                       const ServiceAuthBody& body) const = 0;
  // Reports the device facts (POST "/device_info", sent once, the answer's
  // body not read) and gives the wait before the next report.
  virtual errors::Result<std::chrono::seconds> SubmitDeviceInfo(
      const ctx::Context& c, const DeviceInfoOptions& opts) const = 0;

  // The current token of the client's token source. Fails with the source's
  // error, or when the client was made without one.
  virtual errors::Result<apiclient::OAuth2Token> Token(const ctx::Context& c) const = 0;

  // The owner and capabilities of the client's token (GET "/info").
  virtual errors::Result<sdk::TokenInfo> TokenInfo(const ctx::Context& c) const = 0;

  // The API base URL as checked at construction.
  virtual std::string URL() const = 0;

  // Later hand-built requests authenticate with source. Not to be called
  // while operations run.
  virtual void UpdateActiveTokenSource(std::shared_ptr<apiclient::TokenSource> source) = 0;

  // Polls the login at once and then every second until it is approved,
  // then fetches its token from the approved record's token URL, which must
  // pass the host check ("token"). The answer carries the approved record's
  // user name. Fails with a poll's error, the host check's, the token
  // request's, or c's error when c ends first.
  virtual errors::Result<TokenResponse> WaitForClientLogin(const ctx::Context& c,
                                                           const sdk::ClientLogin& login) const = 0;
  // The client's side of a server enrolment handle's Refresh and Token.
  virtual errors::Status enrollServerRefresh(const ctx::Context& c,
                                             sdk::EnrollServer& handle) const = 0;
  virtual errors::Result<std::string> enrollServerToken(const ctx::Context& c,
                                                        const sdk::EnrollServer& handle) const = 0;
};

}  // namespace client::sdk
