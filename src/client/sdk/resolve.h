// Resolution: the names a user types (server names, host names, addresses)
// turned into the team's servers and, per name, the access methods that
// the security policies grant. The operation Resolve is part of the client
// views; here are its records and their conversion from the service's.
// Plain values; each belongs to the task that made it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/resolution.h"
#include "client/sdk/server.h"
#include "client/sdk/user_access_method.h"

namespace client::sdk {

// The answer for one name. "user_access_methods" is left out when empty.
struct ServerResolutionResult {
  std::string Name;
  std::vector<Server> Servers;  // in the service's order
  std::vector<UserAccessMethod> UserAccessMethods;

  static const apiclient::RecordDesc& Descriptor();
};

// What Resolve returns: one result per result of the service, in its order,
// and the answer's caching hints (see parseCacheControl).
struct ResolveResults {
  std::vector<ServerResolutionResult> Results;
  bool Cacheable = false;
  int64_t MaxCacheTimeSeconds = 0;
};

// The result for name from the service's servers and methods, converted in
// order. Never fails.
ServerResolutionResult NewServerResolutionResult(
    std::string name, const std::vector<apiclient::Server>& servers,
    const std::vector<apiclient::UserAccessMethod>& methods);

}  // namespace client::sdk
