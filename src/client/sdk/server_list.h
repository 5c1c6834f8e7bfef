// The server listings of the REST client: one page of the service's
// listing for a filter, every page of it, and the team's active and
// recently seen servers behind the server-listing command. Calls run on
// the caller's thread, page after page; nothing is kept between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/gen/servers.h"
#include "client/sdk/list_servers_client.h"
#include "client/sdk/request.h"
#include "client/sdk/server.h"
#include "client/sdk/server_filter.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace client::sdk {

// A server that is not active is still listed when it was seen within this.
inline constexpr std::chrono::hours kRecentServerWindow{96};
// The page size RecentServers asks for when the filter leaves it 0.
inline constexpr int kRecentServersPageSize = 100;

struct ServersPage {
  std::vector<apiclient::Server> Servers;
  std::shared_ptr<curlhttp::Response> Response;  // also on most failures
  errors::Error Err;
};

// One page of the team's servers for f. Fails with "cannot list team
// servers: <cause>" (ErrCannotListTeamServers wrapping the operation's
// error) or, for an unexpected status without an error, "cannot list team
// servers: returned status code <n>".
ServersPage listServers(const ctx::Context& c, const apiclient::TeamsAPIService& api,
                        const std::string& team, const ServerFilter& f);

// Every server the listing yields for f, page after page, in the service's
// order. Fails with the generated-client factory's error or the first
// page's error unchanged; a later page's error and the page loop's own
// ("invalid offset", a bad next link) are wrapped once more in
// ErrCannotListTeamServers, so a failed second page shows its text twice.
errors::Result<std::vector<apiclient::Server>> ListServers(const ctx::Context& c,
                                                           const remoteClient& client,
                                                           const ServerFilter& f);

// The team's active servers and those seen within kRecentServerWindow,
// converted, in the service's order: the filter is sent with State
// "ACTIVE" whatever it holds, and Count kRecentServersPageSize when 0. An
// empty result is not an error; ListServers' errors are returned unchanged.
errors::Result<std::vector<std::shared_ptr<Server>>> RecentServers(const ctx::Context& c,
                                                                   const remoteClient& client,
                                                                   ServerFilter f);

}  // namespace client::sdk
