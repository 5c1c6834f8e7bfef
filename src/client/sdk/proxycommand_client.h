// What the ProxyCommand road needs of the REST client: resolution,
// connection information, access requests and MFA approvals, and the
// client's identity and time limit. Both the team and the account views
// carry all of it (see forward_trust_client.h for how views are laid out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/forward_trust_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace apiclient {
struct AccessRequestCreateRequest;
}  // namespace apiclient

namespace client::sdk {

struct ConnectionInfo;
struct ConnectionInfoOptions;
struct CreateMFAApprovalResponse;
struct ResolveResults;
class ResolveOptions;
using AccessRequestOption = std::function<void(apiclient::AccessRequestCreateRequest&)>;

class ProxyCommandClient : public ForwardTrustClient {
 public:
  // Files an access request for a server or account and returns its id
  // (empty text when the answer names none). Sends "identity" and
  // "request_type_id" only when not empty and "rule_ids" when present, then
  // applies opts in order. Fails with the generated client's error.
  virtual errors::Result<std::string> AccessRequest(
      const ctx::Context& c, std::string_view resource_id, std::string_view resource_type,
      std::string_view access_request_type_id, std::string_view identity,
      const std::optional<std::vector<std::string>>& rule_ids,
      const std::vector<AccessRequestOption>& opts = {}) const = 0;
  // Files an access request for a vaulted secret (resource type "secret");
  // the ids other than the secret's are sent only when not empty.
  virtual errors::Result<std::string> AccessRequestForSecret(
      const ctx::Context& c, std::string_view secret_id, std::string_view access_request_type_id,
      std::string_view resource_group_id, std::string_view project_id,
      const std::optional<std::vector<std::string>>& rule_ids) const = 0;

  // The time callers allow one operation, rate-limit waits included: the
  // options' ClientTimeout, or DefaultClientTimeout when that is zero.
  // Callers wanting rate-limit retries give their context a deadline of
  // this length and a back-off policy.
  virtual std::chrono::seconds ClientTimeout() const = 0;

  // How to reach the targets of opts. Sets opts.Key to a new client key
  // exactly when the features hold "zdq-password-accounts" and a chosen
  // method needs one, and clears it otherwise; the answer then carries the
  // key's private half. Fails with the key generation's or the request's
  // error; a failed call returns no record and no key.
  virtual errors::Result<client::sdk::ConnectionInfo> ConnectionInfo(
      const ctx::Context& c, ConnectionInfoOptions& opts) const = 0;

  // Starts an MFA approval ("rule_ids" null when absent, "identity" only
  // when not empty). Fails with the generated client's error.
  virtual errors::Result<CreateMFAApprovalResponse> CreateMFAApproval(
      const ctx::Context& c, std::string_view resource_type, std::string_view identity,
      std::string_view resource_id,
      const std::optional<std::vector<std::string>>& rule_ids) const = 0;

  // "<API base URL>/t/<team name>" (ending in "/t/" without a team): names
  // the account in local caches.
  virtual std::string ID() const = 0;

  // The team's servers and access methods for each name, with the answer's
  // caching hints. Always sends "include_user_access_methods" and
  // "user_access_method_filters" (null without filters). Fails with the
  // generated client's error; no partial result.
  virtual errors::Result<ResolveResults> Resolve(const ctx::Context& c,
                                                 const std::vector<std::string>& names,
                                                 bool include_user_access_methods,
                                                 const ResolveOptions& opts) const = 0;

  // Polls polling_url every two seconds until the approval is valid. Fails
  // before sending anything when the URL is not on the client's own host,
  // with "encountered invalid state in MFA approval request, try again",
  // "encountered unexpected state: <state> in MFA approval request", a
  // poll's error, or c's error.
  virtual errors::Status WaitForMFAApproval(const ctx::Context& c,
                                            std::string_view polling_url) const = 0;
};

}  // namespace client::sdk
