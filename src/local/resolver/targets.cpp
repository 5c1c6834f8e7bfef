// The target's access method and the connection information.
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "client/sdk/client.h"
#include "local/resolver/resolver.h"
#include "local/uamutil/uamutil.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "xbackoff/xbackoff.h"

namespace local::resolver {

// Settles how to reach a resolved target: which access method to use and which user goes on each
// hop. ResolveTargetsAndUAM resolves bastions and target together, confirms a preselected method
// or has one selected, and checks its conditions. GetConnectionInfo takes that result, sends the
// hop targets in the same order and hands the answer to CalculateResolvedSSHAddresses, which
// relies on that order to place the users. ClientBoundContext gives a scope the client's timeout
// and a backoff policy, and cancels the timeout when it ends.
ClientBoundContext::ClientBoundContext(const ctx::Context& c,
                                       const client::sdk::ProxyCommandClient& client)
    : bounded_(c) {
  // A limit of zero or less sets no deadline, and cancel_ is then not assigned.
  if (auto limit = client.ClientTimeout(); limit.count() > 0) {
    std::tie(bounded_, cancel_) = ctx::WithTimeout(c, limit);
  }
  // Layered on the context from above, so the deadline, if there is one, still applies.
  bounded_ = ctx::WithValue<xbackoff::BackOffCtx>(bounded_, xbackoff::PlatformConcurrencyError());
}

ClientBoundContext::~ClientBoundContext() {
  // Ends the timeout early once the scope is left; without a limit there is nothing to cancel.
  if (cancel_) cancel_();
}

VDK_DEFINE_SENTINEL(ErrInvalidUserAccessMethod,
                    "the selected user access method is no longer valid")

std::optional<client::sdk::UserAccessMethod> GetMatchingUAMFromResolve(
    const client::sdk::UserAccessMethod& preselected, const ResolvedServerList& servers) {
  // Matches sorts the rule ids of both sides; work on copies.
  client::sdk::UserAccessMethod want = preselected;
  // The first match wins, in server order. It returns m and not the sorted copy, so the caller
  // gets the service's current fields, such as the status, with rule ids in the order received.
  for (const auto& s : servers) {
    for (const auto& m : s->UserAccessMethods) {
      client::sdk::UserAccessMethod candidate = m;
      if (want.Matches(candidate)) return m;
    }
  }
  return std::nullopt;
}

errors::Result<ResolveResult> ResolveTargetsAndUAM(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    std::optional<client::sdk::UserAccessMethod> preselected,
    const client::sdk::ResolveOptions* options,
    const local::browserlauncher::BrowserLauncher& launcher,
    const vdk::interaction::UserAccessMethodFilter& filter) {
  auto servers = BulkTargetResolutionWithResolver(c, client, target, bastions, options);
  if (!servers) return errors::Fail(errors::Errorf("bulk target resolution: %w", servers.error()));

  ResolveResult result;
  result.ResolvedServers = std::move(*servers);
  if (preselected) {
    auto match = GetMatchingUAMFromResolve(*preselected, result.ResolvedServers);
    // Returned without a prefix so that callers can compare it with the sentinel directly.
    if (!match) return errors::Fail(ErrInvalidUserAccessMethod());
    // From here on the service's copy is used, so the conditions checked below are the current
    // ones, not those remembered with the preselection.
    preselected = std::move(match);
  }

  auto uam = uamutil::NewUAMUtils(c, client);
  // The target comes after the bastions, so it is the last entry.
  const ResolvedServer& last = *result.ResolvedServers.back();
  // Skipped for a target without a server: it is reached by name or address and has no methods to
  // offer.
  if (!preselected && last.Server != nullptr) {
    auto chosen = uam->SelectUserAccessMethod(*last.Server, last.UserAccessMethods, filter);
    if (!chosen) {
      return errors::Fail(errors::Errorf("while building user access methods: %w", chosen.error()));
    }
    preselected = std::move(*chosen);
  }
  // Runs for preselected and freshly chosen methods alike, so a preselection does not bypass the
  // conditions.
  if (preselected) {
    const std::string host = last.Server != nullptr ? last.Server->Hostname : "";
    if (auto st = uam->CheckUserAccessMethodConditionals(*preselected, host, launcher); !st) {
      return errors::Fail(errors::Errorf("access conditions not met: %w", st.error()));
    }
  }
  result.SelectedUserAccessMethod = std::move(preselected);
  return result;
}

namespace {

// The identifiers as their JSON objects, for the log.
std::vector<std::string> TargetTexts(const std::vector<client::sdk::TargetIdentifier>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(nlohmann::json{{t.KeyWord(), t.Value()}}.dump());
  return out;
}

}  // namespace

errors::Result<client::sdk::ConnectionInfo> GetConnectionInfo(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    const ResolveResult& result, std::string_view connection_type,
    const std::optional<client::sdk::RDPFileSettings>& rdp_file) {
  client::sdk::ConnectionInfoOptions opts;
  std::vector<client::sdk::TargetIdentifier> targets;
  // Order matters: bastions first and target last, the same order the users are matched against
  // later.
  for (const auto& s : result.ResolvedServers) targets.push_back(s->HopTarget);
  opts.Targets = targets;
  opts.ClientFeatures = client::sdk::AllClientFeatures(c);
  opts.ConnectionType = std::string(connection_type);
  opts.RDPFile = rdp_file;
  // Keyed by the method's own server id. Without a selected method the map stays empty.
  if (const auto& m = result.SelectedUserAccessMethod)
    opts.UserAccessMethods.emplace(m->ServerID, *m);

  auto info = client->ConnectionInfo(c, opts);
  if (!info) {
    slog::Default().Error("ConnectionInfo error", slog::Strings("targets", TargetTexts(targets)),
                          logfields::Error(info.error()));
    return errors::Fail(errors::Errorf("connection info: %w", info.error()));
  }
  info->ChosenUserAccessMethod = result.SelectedUserAccessMethod;
  // Changes the received information in place, so it has to run before the information is
  // returned.
  if (auto st = CalculateResolvedSSHAddresses(*info, result.ResolvedServers); !st) {
    return errors::Fail(st.error());
  }
  return info;
}

// Matches names to hops from the end, since the service may return more or fewer hops than names
// were resolved. On an error, hops already visited keep their changes.
errors::Status CalculateResolvedSSHAddresses(client::sdk::ConnectionInfo& info,
                                             const ResolvedServerList& servers) {
  if (!info.Hops) return {};
  auto& hops = *info.Hops;
  const auto h = static_cast<std::ptrdiff_t>(hops.size());
  const auto r = static_cast<std::ptrdiff_t>(servers.size());
  for (std::ptrdiff_t i = 0; i < h; ++i) {
    auto& hop = hops[static_cast<size_t>(i)];
    if (hop.Type != client::sdk::kHopTypeSSH) continue;
    // With 3 hops and 2 names, hops 0, 1 and 2 give -1, 0 and 1, so the first hop has no user.
    // With 1 hop and 2 names, hop 0 gives 1, the target. The arithmetic is signed because unsigned
    // values would wrap instead of going negative.
    const std::ptrdiff_t n = i - (h - r);
    const std::string user = n >= 0 ? servers[static_cast<size_t>(n)]->ParsedUsername : "";
    const std::string key = hop.GetCredentialKey();
    if (!key.empty()) {
      // Read before the user is looked at, so a missing or non-SSH credential fails the call even
      // if nothing would be changed.
      auto cred = info.GetSSHConnectionCred(key);
      if (!cred) {
        return errors::Fail(
            errors::Errorf("hop %s referenced credential %s that isn't in creds: %w",
                           hop.GetAddress(), key, cred.error()));
      }
      if (user.empty()) continue;
      cred->SSHUserName = user;
      // The user name is held in two places, and both must agree before the credential is stored
      // back under its key.
      client::sdk::SetUsername(cred->Details, user);
      if (auto st = info.SetSSHConnectionCred(key, *cred); !st) {
        return errors::Fail(
            errors::Errorf("hop %s referenced credential %s that failed to serialize: %w",
                           hop.GetAddress(), key, st.error()));
      }
      // A hop with a credential keeps its address unchanged; the user travels in the credential.
      continue;
    }
    auto* ssh = std::get_if<client::sdk::SSHConnectionHop>(&hop.HopDetails);
    // With no credential to carry it, the user becomes part of the address: alice and web-1 give
    // alice@web-1.
    if (!user.empty() && ssh != nullptr) ssh->Address = user + "@" + ssh->Address;
  }
  return {};
}

}  // namespace local::resolver
