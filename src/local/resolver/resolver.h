// Resolution of the names a user gives for a connection (the bastions and
// the target) into what the service knows of them, with a short-lived
// per-account disk cache; the choice of the access method on the target and
// the settling of its conditions; and the connection information for the
// resolved hops, with the users the names carried applied to the SSH hops.
// The SSH and RDP roads and the access-method commands call these.
//
// Calls are safe from any thread. A bulk resolution runs one task per name
// and joins them all before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/connection_info.h"
#include "client/sdk/proxycommand_client.h"
#include "client/sdk/request.h"
#include "client/sdk/server.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"
#include "localstore/dcache/dcache.h"
#include "timestamp/timestamp.h"
#include "vdk/interaction/access_method.h"

namespace local::resolver {

// The answer for one name.
struct ResolvedServer {
  // The server the service matched; null when it knows no server by that
  // name.
  std::shared_ptr<const client::sdk::Server> Server;
  // The login user for this hop: the name's part before its last "@", or
  // for the target the "identity" filter when one is given.
  std::string ParsedUsername;
  // The hop in the connection-information request: by server id when a
  // server matched, else by host name (an address in canonical text).
  client::sdk::TargetIdentifier HopTarget;
  // The access methods on the target; empty for bastions and unknown names.
  std::vector<client::sdk::UserAccessMethod> UserAccessMethods;
  // The service's caching hints (false and 0 for an answer from the cache).
  bool Cacheable = false;
  int64_t MaxCacheTimeSeconds = 0;
};

using ResolvedServerList = std::vector<std::shared_ptr<const ResolvedServer>>;

// One name matched several servers. Text: "found multiple matches: " and
// per server "\n  <id> (<host name>, Registered <time>)".
struct ErrMultipleMatches {
  std::vector<std::shared_ptr<const client::sdk::Server>> Matches;
  std::string Error() const;
};

inline constexpr std::string_view kMultipleMatchesFormat = "found multiple matches: %s";
inline constexpr std::string_view kMatchLineFormat = "\n  %s (%s, Registered %s)";
inline constexpr std::string_view kResultCountFormat =
    "received %d results from the server, expecting exactly one";
// How long cache entries live, and the least caching time the service must
// allow for an answer to be stored.
inline constexpr std::chrono::seconds kCacheExpiry{300};
// The filter whose text value replaces the target's user.
inline constexpr std::string_view kIdentityFilter = "identity";

// Resolves the bastions (in their order) and then the target, one task per
// name, all started before any result is awaited. Access methods are asked
// for exactly the names equal to target. Returns one answer per name in that
// order. Fails with the cache store's error before anything is resolved, or
// with the first error a task reports (the other tasks are cancelled and
// joined first): "resolving name: <cause>", the result-count error, or
// ErrMultipleMatches. A name the service does not know is no failure.
// options may be null.
errors::Result<ResolvedServerList> BulkTargetResolutionWithResolver(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::ResolveOptions* options);

// ---- the target, its access method and the connection information ----

// The resolved servers of one connection and the access method chosen.
struct ResolveResult {
  ResolvedServerList ResolvedServers;  // bastions first, the target last
  std::optional<client::sdk::UserAccessMethod> SelectedUserAccessMethod;
};

// "the selected user access method is no longer valid".
const errors::Error& ErrInvalidUserAccessMethod();

// Resolves every name, then settles the access method: a preselected one
// must match one of the answer's methods (ErrInvalidUserAccessMethod
// itself, not wrapped, and nothing asked otherwise) and is replaced by it;
// without one the user chooses among the target's methods (filter may be
// empty). The chosen method's conditions are then settled. Fails with
// "bulk target resolution: %w", "while building user access methods: %w"
// or "access conditions not met: %w" (a pending access request and a
// checkout objection stay findable in its causes).
errors::Result<ResolveResult> ResolveTargetsAndUAM(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    std::optional<client::sdk::UserAccessMethod> preselected,
    const client::sdk::ResolveOptions* options,
    const local::browserlauncher::BrowserLauncher& launcher,
    const vdk::interaction::UserAccessMethodFilter& filter);

// The context of one resolution road: it ends after the client's time
// limit (when that is above zero), covering the lookups, a person's choice
// and the conditions together, and it carries the back-off policy under
// which the service's concurrency refusals are retried. The limit's timer
// is released with the value.
class ClientBoundContext {
 public:
  ClientBoundContext(const ctx::Context& c, const client::sdk::ProxyCommandClient& client);
  ~ClientBoundContext();
  ClientBoundContext(const ClientBoundContext&) = delete;
  ClientBoundContext& operator=(const ClientBoundContext&) = delete;
  const ctx::Context& get() const { return bounded_; }

 private:
  ctx::Context bounded_;
  ctx::CancelFunc cancel_;
};

// The first method of the resolved servers (in order) that the preselected
// method matches; none when nothing does.
std::optional<client::sdk::UserAccessMethod> GetMatchingUAMFromResolve(
    const client::sdk::UserAccessMethod& preselected, const ResolvedServerList& servers);

// Asks the service for the connection information of the resolved hops
// with the selected method, records the method in the answer, and applies
// the names' users (CalculateResolvedSSHAddresses). Fails with
// "connection info: %w" around the call's error (logged), or with the
// users' step's error.
errors::Result<client::sdk::ConnectionInfo> GetConnectionInfo(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    const ResolveResult& result, std::string_view connection_type,
    const std::optional<client::sdk::RDPFileSettings>& rdp_file);

// Gives each SSH hop the user of its name: the resolved servers are aligned
// with the end of the hop list (with H hops and R names, hop i takes name
// i-(H-R) when that is 0 or more). A hop with a credential gets the user in
// the credential (stored back); one without gets "user@" before its
// address. Fails on the first hop whose credential cannot be read ("hop %s
// referenced credential %s that isn't in creds: %w", even without a user)
// or written back; hops already visited keep their changes.
errors::Status CalculateResolvedSSHAddresses(client::sdk::ConnectionInfo& info,
                                             const ResolvedServerList& servers);

namespace detail {

// What tests change of a bulk resolution.
struct Options {
  // The cache's clock; the system clock when empty.
  std::function<localstore::dcache::TimePoint()> Now;
};

errors::Result<ResolvedServerList> BulkTargetResolution(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::ResolveOptions* options, const Options& opts);

// "March 5, 2024 09:07 UTC": the zone is "UTC" for offset zero, the local
// zone's abbreviation when the offset is the local one at that instant,
// else the numeric offset ("+0530").
std::string FormatRegistered(const timestamp::Time& t);

}  // namespace detail

}  // namespace local::resolver
