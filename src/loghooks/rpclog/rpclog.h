// Routes the RPC library's process-wide log into the structured logger, so
// that its messages land in the program's log files with the attribute
// "component"="grpc". The helper service and the client-trust-forwarding
// server call it once at start; a second call replaces the first. Safe from
// any thread.
#pragma once

#include <memory>

#include "loghooks/bridge.h"
#include "slog/slog.h"

namespace loghooks::rpclog {

inline constexpr std::string_view kComponentKey = "component";
inline constexpr std::string_view kComponentGRPC = "grpc";

// Derives from logger one that adds "component"="grpc" to every record and
// installs it as the RPC library's logger: the library's info messages are
// logged at info, its errors at error; its debug (verbose) messages stay
// off, as StructuredRPCLogger::V says.
void RouteRPCLogToStructuredLog(const slog::Logger& logger);

// The logger last installed, or null before the first call.
std::shared_ptr<const StructuredRPCLogger> Current();

}  // namespace loghooks::rpclog
