// The listing of what the user has checked out, over every page.
#include <optional>

#include "apiclient/gen/teams_api.h"
#include "client/sdk/pagination.h"
#include "client/sdk/request.h"

namespace client::sdk {

errors::Result<apiclient::ListAllCheckedOutResourcesByUserResponse>
remoteClient::ListCheckedOutResourcesByUser(const ctx::Context& c, const std::string& resource_type,
                                            bool include_pending_checkin) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  // Every page asks with the same filters; later ones add the offset.
  const auto send = [&](const std::optional<std::string>& offset) {
    auto op = (*api)->TeamsAPI.ListAllCheckedOutResourcesByUser(c, teamName);
    if (!resource_type.empty()) op = op.ResourceType(resource_type);
    if (include_pending_checkin) op = op.IncludePendingCheckin(true);
    if (offset) op = op.Offset(*offset);
    return op.Execute();
  };
  auto first = send(std::nullopt);
  if (first.Err) return errors::Fail(first.Err);
  std::vector<apiclient::CheckedOutResourceByUserDetails> entries = first.Result.GetList();
  auto st = paginate(AnswerOf(first.Response),
                     [&](const std::string& offset) -> errors::Result<curlhttp::Response> {
                       auto page = send(offset);
                       if (page.Err) return errors::Fail(page.Err);
                       for (auto& e : page.Result.GetList()) entries.push_back(e);
                       return AnswerOf(page.Response);
                     });
  if (!st) return errors::Fail(st.error());
  apiclient::ListAllCheckedOutResourcesByUserResponse out;
  out.List = std::move(entries);
  return out;
}

}  // namespace client::sdk
