// What the ProxyCommand road needs of the REST client: resolution,
// connection information, access requests and MFA approvals, and the
// client's identity and time limit. Both the team and the account views
// carry all of it (see forward_trust_client.h for how views are laid out).
#pragma once

#include <chrono>
#include <string>

#include "client/sdk/forward_trust_client.h"

namespace client::sdk {

class ProxyCommandClient : public ForwardTrustClient {
 public:
  // Declared with the access-request calls: AccessRequest,
  // AccessRequestForSecret.

  // The time callers allow one operation, rate-limit waits included: the
  // options' ClientTimeout, or DefaultClientTimeout when that is zero.
  // Callers wanting rate-limit retries give their context a deadline of
  // this length and a back-off policy.
  virtual std::chrono::seconds ClientTimeout() const = 0;

  // Declared with their calls: ConnectionInfo, CreateMFAApproval.

  // "<API base URL>/t/<team name>" (ending in "/t/" without a team): names
  // the account in local caches.
  virtual std::string ID() const = 0;

  // Declared with their calls: Resolve, WaitForMFAApproval.
};

}  // namespace client::sdk
