// The RDP launcher: one RDP session to one target. The rdp command and the
// RDP link task each make one per session and run its Launch, which reserves
// the loopback port the viewer will connect to, resolves the target and its
// access method, asks the service for connection information of type "rdp",
// has the user confirm the service's warnings, and then runs one of three
// flows by the last hop: brokered RDP, vaulted-password RDP (both through the
// target's broker) or RDP through an access gateway. Earlier hops are crossed
// by a local SSH port forward. Every flow ends in setupAndRunViewer, so
// Launch returns with the session.
//
// Threads: Launch runs in the caller's thread and is not for concurrent
// calls on one launcher. It owns every task it starts (the port forward's,
// the proxy's and the viewer's) and joins them before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/request.h"
#include "client/sdk/server.h"
#include "client/sdk/team_client.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/rdpto/viewer.h"
#include "slog/slog.h"
#include "vdk/config/config.h"

namespace local::rdpto {

class ClientLauncher {
 public:
  virtual ~ClientLauncher() = default;
  // Runs the session to its end. Serves once: any later call fails with
  // "RDP client launcher is not ready to be launched (state is %q)". Fails
  // with the listener's, the resolution's or a flow's error, "RDP cancelled"
  // (or "RDP cancelled: %w") when the warnings' confirmation is cancelled or
  // fails, ErrUserCancelled when the user declines, ErrInvalidInfoNoHops or
  // ErrInvalidConnectionInfo for unusable connection information, or the
  // viewer process's own exit error when the viewer failed.
  virtual errors::Status Launch(const ctx::Context& c) = 0;
};

// "invalid connection info received from YBX platform: no connection hops
// found". Compared by identity.
const errors::Error& ErrInvalidInfoNoHops();
// "invalid connection information received from YBX platform".
const errors::Error& ErrInvalidConnectionInfo();

// A launcher holding its arguments; validates nothing and does no I/O.
// bastions may be empty; share empty for no shared folder; an absent access
// method lets resolution choose one.
std::unique_ptr<ClientLauncher> NewClientLauncher(
    slog::Logger l, std::shared_ptr<client::sdk::TeamClient> teamClient,
    std::string rdpTargetServer, std::vector<std::string> bastions,
    std::shared_ptr<const vdk::config::Config> conf, std::string share,
    std::optional<client::sdk::UserAccessMethod> selectedUserAccessMethod,
    std::optional<client::sdk::RequestOptions> requestOptions);

// A child of c carrying the no-client-launch mark: the launcher then locates
// no viewer before its flow.
ctx::Context WithNoClientLaunch(const ctx::Context& c);
// The mark; false when absent.
bool NoClientLaunchFromContext(const ctx::Context& c);

// rdp.screensize read as "WxH" (a lower-case "x", each side an unsigned
// decimal that fits in 32 bits, digits only). The empty text gives no
// resolution and no error. Fails with "rdp.screensize: %q must be a
// resolution in the form of WxH", "rdp.screensize: failed to parse width %s:
// %s" or "... height %s: %s" (the whole text and the number's problem).
struct ScreenSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasResolution = false;
};
errors::Result<ScreenSize> parseScreensize(std::string_view text);

// The server's host name without surrounding white space; the target as
// typed when there is no record or the host name is blank.
std::string serverDisplayName(const client::sdk::Server* server, std::string_view target);

namespace detail {

// How the launcher makes the platform's viewer; tests replace it.
using ViewerFactory = std::function<std::unique_ptr<Viewer>(slog::Logger)>;
extern ViewerFactory newViewer;

// The password the viewer is handed for a gateway session, where the gateway
// logs on with its own material: a fixed placeholder of seven printable
// characters, never logged.
std::string placeholderPassword();

}  // namespace detail

}  // namespace local::rdpto
