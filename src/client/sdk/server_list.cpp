/*
 * Fetches a team's servers page by page and picks out the active and recently seen ones.
 * listServers does one request and turns a transport error or an unexpected status into the page's
 * error. ListServers feeds the first response to paginate and collects the later pages through a
 * callback. RecentServers sets the state and page size, calls ListServers, and converts the
 * servers that it keeps.
 */
#include "client/sdk/server_list.h"

#include "client/sdk/errors.h"
#include "client/sdk/pagination.h"
#include "timestamp/timestamp.h"

namespace client::sdk {

ServersPage listServers(const ctx::Context& c, const apiclient::TeamsAPIService& api,
                        const std::string& team, const ServerFilter& f) {
  static_assert(ListServersClient<apiclient::TeamsAPIService>);
  auto res = setToZDQServersRequest(api.ListServers(c, team), f).Execute();
  ServersPage page;
  // The response is moved over before the error check, so that a failed page still carries it.
  page.Response = std::move(res.Response);
  if (res.Err) {
    page.Err = errors::Errorf("%w: %w", ErrCannotListTeamServers(), res.Err);
    return page;
  }
  // A missing response counts as status 0, which is outside 200 to 299 and so ends as an error and
  // not as an empty page.
  const int status = page.Response ? page.Response->StatusCode : 0;
  if (status < 200 || status > 299) {
    page.Err = errors::Errorf("%w: returned status code %d", ErrCannotListTeamServers(), status);
    return page;
  }
  if (res.Result.List) page.Servers = std::move(*res.Result.List);
  return page;
}

errors::Result<std::vector<apiclient::Server>> ListServers(const ctx::Context& c,
                                                           const remoteClient& client,
                                                           const ServerFilter& f) {
  auto api = client.zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  const apiclient::TeamsAPIService& teams = (*api)->TeamsAPI;

  ServersPage first = listServers(c, teams, client.teamName, f);
  if (first.Err) return errors::Fail(first.Err);
  // The first page is taken here because the callback below adds only the pages after it.
  std::vector<apiclient::Server> out = std::move(first.Servers);

  auto st = paginate(first.Response ? *first.Response : curlhttp::Response{},
                     [&](const std::string& offset) -> errors::Result<curlhttp::Response> {
                       // Each page starts again from f with just the offset replaced, so every
                       // page is asked for with the same filter.
                       ServersPage page =
                           listServers(c, teams, client.teamName, f.WithOffset(offset));
                       if (page.Err) return errors::Fail(page.Err);
                       for (auto& s : page.Servers) out.push_back(std::move(s));
                       return page.Response ? *page.Response : curlhttp::Response{};
                     });
  if (!st) return errors::Fail(errors::Errorf("%w: %w", ErrCannotListTeamServers(), st.error()));
  return out;
}

errors::Result<std::vector<std::shared_ptr<Server>>> RecentServers(const ctx::Context& c,
                                                                   const remoteClient& client,
                                                                   ServerFilter f) {
  // f is a copy, so setting the state and count does not touch the caller's filter.
  f.State = std::string(kServerStateActive);
  if (f.Count == 0) f.Count = kRecentServersPageSize;
  auto listed = ListServers(c, client, f);
  if (!listed) return errors::Fail(listed.error());
  const timestamp::Time since = timestamp::Now().Add(-kRecentServerWindow);
  std::vector<std::shared_ptr<Server>> out;
  for (apiclient::Server& s : *listed) {
    // The time test is strict: a server that is not active and was last seen exactly 96 hours ago
    // is left out.
    if (s.State == kServerStateActive || s.LastSeen > since) {
      out.push_back(std::make_shared<Server>(NewServerFromZDQServer(std::move(s))));
    }
  }
  return out;
}

errors::Result<std::vector<std::shared_ptr<Server>>> remoteClient::RecentServers(
    const ctx::Context& c, const ServerFilter& filter) const {
  // The qualified name is needed: a plain RecentServers would be looked up in the class first and
  // find this method, not the free function.
  return client::sdk::RecentServers(c, *this, filter);
}

}  // namespace client::sdk
