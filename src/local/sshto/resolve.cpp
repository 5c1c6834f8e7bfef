/*
 * Resolves a target in two layers: the inner function does the lookups, picks the method and asks
 * for the hops, and the outer one decides how each failure reaches the caller. The result of the
 * first resolver call is handed whole to the second, so the hops asked for belong to the method
 * just chosen. Errors that the caller has to recognise pass through unwrapped, and the rest gain a
 * prefix.
 */
#include "local/sshto/resolve.h"

#include <utility>

#include "client/sdk/errors.h"
#include "local/resolver/resolver.h"
#include "local/uamutil/uamutil.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "utils/url.h"
#include "vdk/interaction/access_method.h"

namespace local::sshto {

VDK_DEFINE_SENTINEL(ErrNoUAMForWorkload,
                    "no user access method is available for this server; ensure an access method "
                    "is configured for your account")

namespace detail {

errors::Result<client::sdk::ConnectionInfo> getConnectionInfo(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    std::optional<client::sdk::UserAccessMethod> preselected,
    const client::sdk::RequestOptions* options,
    const local::browserlauncher::BrowserLauncher& launcher) {
  // One deadline for the lookups, the prompt, the conditions (an MFA wait
  // too) and the connection information together.
  const resolver::ClientBoundContext limits(c, *client);
  // Every call below takes bounded, not c; one given c would escape the shared deadline. limits is
  // a named local so that it lives until the function returns.
  const ctx::Context& bounded = limits.get();

  auto resolved =
      resolver::ResolveTargetsAndUAM(bounded, client, target, bastions, std::move(preselected),
                                     options, launcher, vdk::interaction::SSHUserAccessMethods);
  // Logged at debug level only, because Resolve logs the failures it counts as fatal at error
  // level.
  if (!resolved) {
    slog::Default().Debug("getConnectionInfo error", logfields::Error(resolved.error()));
    return errors::Fail(resolved.error());
  }
  // A person could pick a method; a workload cannot, so a known server
  // without one is refused before the service is asked for hops.
  if (utils::IsNHIFlow() && !resolved->SelectedUserAccessMethod &&
      resolved->ResolvedServers.back()->Server != nullptr) {
    // back() is the target, since bastions come first: with bastion b1 and target s1 only s1 is
    // checked. A target without a Server record goes on without a method.
    return errors::Fail(ErrNoUAMForWorkload());
  }
  auto info = resolver::GetConnectionInfo(bounded, client, *resolved, "ssh", std::nullopt);
  if (!info) {
    // The count includes the bastions, so one bastion and a target log 2.
    slog::Default().Error(
        "ConnectionInfo error",
        slog::Int64("targets", static_cast<int64_t>(resolved->ResolvedServers.size())),
        logfields::Error(info.error()));
    return errors::Fail(info.error());
  }
  return info;
}

}  // namespace detail

errors::Result<client::sdk::ConnectionInfo> Resolve(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    std::optional<client::sdk::UserAccessMethod> preselected,
    const client::sdk::RequestOptions* options,
    const local::browserlauncher::BrowserLauncher& launcher) {
  auto info = detail::getConnectionInfo(c, std::move(client), target, bastions,
                                        std::move(preselected), options, launcher);
  if (!info) {
    const errors::Error& err = info.error();
    if (client::sdk::AsConditionalError(err)) {
      slog::Default().Debug("Resolve: access request sent");
      // Returning info itself keeps the error as it came, without the prefix added below.
      return info;
    }
    if (uamutil::AsCheckoutError(err)) {
      slog::Default().Debug("Resolve: error while selecting uam", logfields::Error(err));
      return info;
    }
    if (errors::Is(err, ErrNoUAMForWorkload())) {
      slog::Default().Debug("Resolve: no UAM available for workload connection",
                            logfields::Error(err));
      return info;
    }
    slog::Default().Error("Fatal error resolving hosts",
                          slog::String("target", std::string(target)),
                          slog::Strings("bastions", bastions), logfields::Error(err));
    // %w keeps the cause reachable, so errors::Is still finds a sentinel under the prefix.
    return errors::Fail(errors::Errorf("resolving hosts: %w", err));
  }
  // Hops may be absent as well as empty, so presence is tested first. This failure carries no
  // "resolving hosts" prefix.
  if (!info->Hops || info->Hops->empty()) return errors::Fail(errors::New(std::string(kZeroHops)));
  return info;
}

}  // namespace local::sshto
