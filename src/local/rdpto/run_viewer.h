// The common end of every RDP flow: the viewer is set up, then the loopback
// proxy and the viewer run side by side until both have finished. Called
// from the launcher's thread; it owns the two tasks it starts and joins them
// before returning.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/sdk/connection_info.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/clientproxy/clientproxy.h"
#include "local/rdpto/viewer.h"
#include "slog/slog.h"

namespace local::rdpto {

// Present (any value, even empty): only the proxy runs, so a viewer of the
// user's choice can be pointed at the port the listener logged.
inline constexpr std::string_view kNoViewerEnv = "VDK_DEBUG_RDP_GATEWAY_NO_VIEWER";

// The signed RDP file of the connection information: its bytes when it has
// at least one (logged "using signed .rdp file"), else nothing (a record
// without bytes logs the warning with its error text; no record logs
// nothing).
std::optional<std::string> signedRDPFile(const slog::Logger& l,
                                         const std::optional<client::sdk::SignedRDPFile>& file);

// Serves the viewer's one connection on the loopback port until it ends; the
// proxy's ServeOnce.
using ServeFunc = std::function<errors::Status(const ctx::Context&)>;

// Completes setup with the signed RDP file, hands it to the viewer, then
// runs serve and the viewer on one child context of c until both have
// ended. A task that ends cancels the child context (the viewer only when it
// failed or did not run detached), so a viewer that exits stops a proxy
// still waiting, and a proxy that gives up kills the viewer; the
// cancellation each then reports is not a failure. A proxy whose connection
// ended leaves a running viewer a few seconds to exit with its own status
// before stopping it. Returns success, the one
// failure as it is, or both joined by "; " in the order they arrived,
// keeping both as causes. A failed Setup is logged and returned before
// anything starts.
errors::Status setupAndRunViewer(const slog::Logger& l, const ctx::Context& c,
                                 const ServeFunc& serve, Viewer& viewer, ViewerSetup& setup,
                                 const std::optional<client::sdk::SignedRDPFile>& file);

// The same with the launcher's loopback proxy, which already owns the
// reserved listener, serving the one connection (ServeOnce).
errors::Status setupAndRunViewer(const slog::Logger& l, const ctx::Context& c,
                                 local::clientproxy::ClientProxy& proxy, Viewer& viewer,
                                 ViewerSetup& setup,
                                 const std::optional<client::sdk::SignedRDPFile>& file);

}  // namespace local::rdpto
