// Bulk resolution: one task per name, answers cached per account.
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "client/sdk/resolve.h"
#include "conc/group.h"
#include "local/resolver/resolver.h"
#include "localstore/resolver_cache.h"
#include "logfields/logfields.h"
#include "netaddr/netaddr.h"
#include "slog/slog.h"
#include "sshutils/client_config.h"
#include "text/sprintf.h"

namespace local::resolver {

namespace detail {

namespace {

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// The zone part: "UTC", the local abbreviation, or "+hhmm".
std::string ZoneText(const timestamp::Time& t) {
  const int32_t off = t.Offset();
  if (off == 0) return "UTC";
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  if (localtime_r(&secs, &local) != nullptr && local.tm_gmtoff == off && local.tm_zone != nullptr &&
      local.tm_zone[0] != '\0') {
    return local.tm_zone;
  }
  const int32_t abs = off < 0 ? -off : off;
  return text::Sprintf("%c%02d%02d", off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

}  // namespace

std::string FormatRegistered(const timestamp::Time& t) {
  // The calendar fields in the time's own offset, read off its RFC 3339
  // text ("2024-03-05T09:07:00+01:00").
  auto rfc = t.FormatRFC3339Seconds();
  if (!rfc || rfc->size() < 16) return t.String();  // a year outside 0..9999
  const std::string& s = *rfc;
  int month = std::stoi(s.substr(5, 2));
  int day = std::stoi(s.substr(8, 2));
  return text::Sprintf("%s %d, %s %s %s", kMonths[month - 1], day, s.substr(0, 4), s.substr(11, 5),
                       ZoneText(t));
}

}  // namespace detail

std::string ErrMultipleMatches::Error() const {
  std::string lines;
  for (const auto& s : Matches) {
    lines += text::Sprintf(kMatchLineFormat, s->ID, s->Hostname,
                           detail::FormatRegistered(s->RegisteredAt));
  }
  return text::Sprintf(kMultipleMatchesFormat, lines);
}

namespace {

using client::sdk::ProxyCommandClient;

// The state one bulk call shares between its tasks.
struct resolver {
  std::shared_ptr<const ProxyCommandClient> client;
  std::shared_ptr<localstore::ResolverCache> resolverCache;

  errors::Result<ResolvedServer> resolveViaCache(const ctx::Context& c, std::string_view name,
                                                 bool includeUserAccessMethods,
                                                 const client::sdk::ResolveOptions* options) const;
  errors::Result<ResolvedServer> resolve(const ctx::Context& c, const std::string& user,
                                         const std::string& host, bool includeUserAccessMethods,
                                         const client::sdk::ResolveOptions* options) const;
};

// Options that carry no filters, for calls without options.
const client::sdk::ResolveOptions& NoOptions() {
  static const client::sdk::RequestOptions none;
  return none;
}

// The cache key of the access methods on server_id as the service filtered
// them: the service answers only the methods of the identity (and sudo) the
// filters name, so methods fetched for alice must never answer a lookup for
// bob. Unfiltered lookups keep the bare server id.
std::string AccessMethodsKey(std::string_view server_id,
                             const client::sdk::ResolveOptions* options) {
  std::string key(server_id);
  if (options == nullptr) return key;
  const auto* filters = options->GetUAMFilters();
  if (filters == nullptr || filters->empty()) return key;
  // A map dumps in key order, so equal filters always give equal keys; the
  // id and the filters' JSON cannot run into each other past the separator.
  nlohmann::json object(*filters);
  key += ",filters=";
  key += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return key;
}

errors::Result<ResolvedServer> resolver::resolveViaCache(
    const ctx::Context& c, std::string_view name, bool includeUserAccessMethods,
    const client::sdk::ResolveOptions* options) const {
  auto split = sshutils::SplitUserHost(name);
  std::string user = std::move(std::get<0>(split));
  const std::string host = std::move(std::get<2>(split));
  if (includeUserAccessMethods && options != nullptr) {
    if (const auto* filters = options->GetUAMFilters()) {
      auto it = filters->find(std::string(kIdentityFilter));
      if (it != filters->end() && it->second.is_string()) user = it->second.get<std::string>();
    }
  }

  if (auto cached = resolverCache->GetServer(c, host)) {
    slog::Default().Debug("resolve: cache hit", slog::String("name", host),
                          slog::Bool("includeUserAccessMethods", includeUserAccessMethods));
    ResolvedServer hit;
    hit.Server = std::make_shared<const client::sdk::Server>(std::move(*cached));
    hit.ParsedUsername = user;
    hit.HopTarget = client::sdk::TargetByServerID(hit.Server->ID);
    if (!includeUserAccessMethods) return hit;
    if (auto methods =
            resolverCache->GetUserAccessMethods(c, AccessMethodsKey(hit.Server->ID, options))) {
      hit.UserAccessMethods = std::move(*methods);
      return hit;
    }
    // Methods are stored only beside an answer that asked for them; a
    // server cached by a bastion lookup needs the service.
    slog::Default().Debug("resolve: cache miss for user access methods",
                          slog::String("serverID", hit.Server->ID));
  }

  slog::Default().Debug("resolve: cache miss", slog::String("name", host));
  auto remote = resolve(c, user, host, includeUserAccessMethods, options);
  if (!remote) return remote;

  if (remote->Server != nullptr && remote->Cacheable &&
      std::chrono::seconds(remote->MaxCacheTimeSeconds) >= kCacheExpiry) {
    slog::Default().Debug("resolve: updating cache entry for server", slog::String("name", host),
                          slog::String("serverID", remote->Server->ID));
    if (auto st = resolverCache->SetServer(c, host, *remote->Server); !st) {
      slog::Default().Warn("Failed to Set resolved server into cache",
                           logfields::Error(st.error()));
    }
    if (includeUserAccessMethods) {
      if (auto st = resolverCache->SetUserAccessMethods(
              c, AccessMethodsKey(remote->Server->ID, options), remote->UserAccessMethods);
          !st) {
        slog::Default().Warn("Failed to set user access method into cache",
                             logfields::Error(st.error()));
      }
    }
  }
  return remote;
}

errors::Result<ResolvedServer> resolver::resolve(const ctx::Context& c, const std::string& user,
                                                 const std::string& host,
                                                 bool includeUserAccessMethods,
                                                 const client::sdk::ResolveOptions* options) const {
  slog::Default().Debug("resolve: attempting remote resolve", slog::String("name", host),
                        slog::Bool("includeUserAccessMethods", includeUserAccessMethods));
  auto answer = client->Resolve(c, {host}, includeUserAccessMethods,
                                options != nullptr ? *options : NoOptions());
  if (!answer) return errors::Fail(errors::Errorf("resolving name: %w", answer.error()));
  if (answer->Results.size() != 1) {
    return errors::Fail(errors::Errorf(kResultCountFormat, answer->Results.size()));
  }
  auto& result = answer->Results.front();
  slog::Default().Debug("resolve: remote resolve returned servers", slog::String("name", host),
                        slog::Int64("serverCount", static_cast<int64_t>(result.Servers.size())));

  ResolvedServer out;
  out.ParsedUsername = user;
  out.Cacheable = answer->Cacheable;
  out.MaxCacheTimeSeconds = answer->MaxCacheTimeSeconds;
  if (result.Servers.size() >= 2) {
    ErrMultipleMatches multiple;
    for (auto& s : result.Servers) {
      multiple.Matches.push_back(std::make_shared<const client::sdk::Server>(std::move(s)));
    }
    return errors::Fail(errors::Make(std::move(multiple)));
  }
  if (result.Servers.size() == 1) {
    out.Server = std::make_shared<const client::sdk::Server>(std::move(result.Servers.front()));
    out.HopTarget = client::sdk::TargetByServerID(out.Server->ID);
    if (includeUserAccessMethods) {
      slog::Default().Debug(
          "resolve results UserAccessMethods",
          slog::Int64("userAccessMethods", static_cast<int64_t>(result.UserAccessMethods.size())));
      out.UserAccessMethods = std::move(result.UserAccessMethods);
    }
    return out;
  }
  if (netaddr::ParseIP(host)) {
    slog::Default().Debug("resolve: not found in platform, treating as an IP address",
                          slog::String("name", host));
    out.HopTarget = client::sdk::TargetByIP(host);
  } else {
    slog::Default().Debug("resolve: no remote servers for hostname - proceeding with original name",
                          slog::String("name", host));
    out.HopTarget = client::sdk::TargetByDNSName(host);
  }
  return out;
}

}  // namespace

namespace detail {

errors::Result<ResolvedServerList> BulkTargetResolution(
    const ctx::Context& c, std::shared_ptr<const ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::ResolveOptions* options, const Options& opts) {
  auto cache = localstore::NewResolverStore(c, client->ID(), kCacheExpiry, opts.Now);
  if (!cache) return errors::Fail(cache.error());

  std::vector<std::string> names = bastions;
  names.emplace_back(target);
  for (size_t i = 0; i < names.size(); ++i) {
    slog::Default().Info("targets", slog::Int64("n", static_cast<int64_t>(i)),
                         slog::String("target", names[i]));
  }

  const resolver r{std::move(client), std::move(*cache)};
  std::vector<std::optional<ResolvedServer>> results(names.size());
  errors::Status outcome;
  {
    // The first failure cancels the group's context, so the other lookups
    // end early; Wait joins every task before the results are read.
    conc::Group group(c);
    for (size_t i = 0; i < names.size(); ++i) {
      group.Go([&, i]() -> errors::Status {
        auto answer = r.resolveViaCache(group.Context(), names[i], names[i] == target, options);
        if (!answer) return errors::Fail(answer.error());
        results[i] = std::move(*answer);
        return {};
      });
    }
    outcome = group.Wait();
  }
  if (!outcome) return errors::Fail(outcome.error());

  ResolvedServerList out;
  out.reserve(results.size());
  for (auto& res : results) out.push_back(std::make_shared<const ResolvedServer>(std::move(*res)));
  return out;
}

}  // namespace detail

errors::Result<ResolvedServerList> BulkTargetResolutionWithResolver(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::ResolveOptions* options) {
  return detail::BulkTargetResolution(c, std::move(client), target, bastions, options, {});
}

}  // namespace local::resolver
