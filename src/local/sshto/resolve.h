// The SSH road's resolution step: from the target and bastions a user gave
// to the connection information of every hop, with the access method
// chosen and its conditions settled, all within the API client's time
// limit. The SSH launcher client calls Resolve before it plans the hops.
// Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/connection_info.h"
#include "client/sdk/proxycommand_client.h"
#include "client/sdk/request.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"

namespace local::sshto {

// "no user access method is available for this server; ensure an access
// method is configured for your account": workload mode, a known server and
// no method chosen.
const errors::Error& ErrNoUAMForWorkload();

inline constexpr std::string_view kZeroHops = "resolved.Hops contained zero entries";

// The connection information for target through bastions ("ssh"): resolves
// the names, chooses the method among the SSH kinds (or matches the
// preselected one) and settles its conditions, then asks for the hops. The
// whole step runs under the client's time-out, with the rate-limit back-off
// policy in the context. Pending access requests, checkout objections and
// ErrNoUAMForWorkload come back as they are (logged at debug level); any
// other failure as "resolving hosts: %w". An answer without hops fails
// with kZeroHops. options may be null.
errors::Result<client::sdk::ConnectionInfo> Resolve(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    std::optional<client::sdk::UserAccessMethod> preselected,
    const client::sdk::RequestOptions* options,
    const local::browserlauncher::BrowserLauncher& launcher);

namespace detail {

// Resolve without the sorting of failures and the hop check.
errors::Result<client::sdk::ConnectionInfo> getConnectionInfo(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    std::string_view target, const std::vector<std::string>& bastions,
    std::optional<client::sdk::UserAccessMethod> preselected,
    const client::sdk::RequestOptions* options,
    const local::browserlauncher::BrowserLauncher& launcher);

}  // namespace detail

}  // namespace local::sshto
