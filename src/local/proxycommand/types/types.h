// Types the bridge's target side shares with the session start: the
// per-session step that client trust forwarding hands back, run once on the
// target's session channel after its early requests.
#pragma once

#include <functional>
#include <memory>

#include "errors/errors.h"
#include "ssh/client.h"
#include "ssh/connection.h"

namespace local::proxycommand::types {

// Runs on the bridge's session task with the target connection and the
// target's session channel; its failure only warns.
using RequestCallback =
    std::function<errors::Status(const std::shared_ptr<ssh::Client>& conn, ssh::Channel& channel)>;

}  // namespace local::proxycommand::types
