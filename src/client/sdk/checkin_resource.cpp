// The check-in of a resource the user checked out.
#include "apiclient/gen/teams_api.h"
#include "client/sdk/request.h"

namespace client::sdk {

errors::Result<std::shared_ptr<curlhttp::Response>> remoteClient::CheckinResource(
    const ctx::Context& c, const std::string& resource_id, const std::string& resource_type) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto r = (*api)
               ->TeamsAPI.SelfCheckinResource(c, teamName)
               .CheckinResourceRequest(apiclient::NewCheckinResourceRequest(
                   resource_id, apiclient::CheckoutResourceType(resource_type)))
               .Execute();
  if (r.Err) return errors::Fail(r.Err);
  return std::move(r.Response);
}

}  // namespace client::sdk
