// What listing a team's servers page by page needs: an object whose
// ListServers(context, team name) gives the generated listing request. The
// generated client's teams service is one; a test may bring its own.
#pragma once

#include <concepts>
#include <string>

#include "apiclient/gen/services_apiclient.h"
#include "apiclient/gen/teams_api.h"
#include "ctx/ctx.h"

namespace client::sdk {

template <class T>
concept ListServersClient = requires(const T& t, const ctx::Context& c, std::string team) {
  { t.ListServers(c, team) } -> std::same_as<apiclient::ApiListServersRequest>;
};

static_assert(ListServersClient<apiclient::TeamsAPIService>);

}  // namespace client::sdk
