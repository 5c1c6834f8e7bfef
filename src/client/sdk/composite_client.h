// The whole REST client of one account: everything of the ProxyCommand and
// device-enrolment views plus login, token and server-agent calls, and the
// account's URL and token. Made by New and DefaultClientFactory (see
// forward_trust_client.h for how views are laid out).
#pragma once

#include <memory>
#include <string>

#include "apiclient/configuration.h"
#include "client/sdk/device_enrollment_client.h"
#include "client/sdk/proxycommand_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace client::sdk {

class CompositeClient : public virtual ProxyCommandClient, public DeviceEnrollmentClient {
 public:
  // Declared with their calls, in this order: ClientLogin, EnrollServer,
  // PlatformDefinedCapabilities, RefreshClientToken,
  // RefreshClientTokenOnUserBinding, RefreshServerToken, ServerAccessCheck,
  // ServerAccountState, ServerCerts, ServerEvents, ServerSync, ServiceAuth,
  // SubmitDeviceInfo.

  // The current token of the client's token source. Fails with the source's
  // error, or when the client was made without one.
  virtual errors::Result<apiclient::OAuth2Token> Token(const ctx::Context& c) const = 0;

  // Declared with the token calls: TokenInfo.

  // The API base URL as checked at construction.
  virtual std::string URL() const = 0;

  // Later hand-built requests authenticate with source. Not to be called
  // while operations run.
  virtual void UpdateActiveTokenSource(std::shared_ptr<apiclient::TokenSource> source) = 0;

  // Declared with their calls, in this order: WaitForClientLogin,
  // enrollServerRefresh, enrollServerToken.
};

}  // namespace client::sdk
