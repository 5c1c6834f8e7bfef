// The internal JSON ProxyCommand: a hop block of a synthesized ssh_config
// chain whose ProxyCommand text begins with "{" is reached through the SSH
// connection of a previous hop of the same list, named in that JSON object,
// instead of a command. The planner writes it; the hop-chain dial reads it.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace local::sshclient {

// The longest internal ProxyCommand text read.
inline constexpr size_t kMaxInternalProxyCommand = 64 * 1024;

struct InternalProxyCommand {
  // The alias of the previous hop through which this hop is reached.
  std::string Host;
  // How the previous hop carries the stream: "" or "native" (a direct-tcpip
  // channel), "nc" or "netcat" (nc run on it).
  std::string PortForwardMethod;

  // The compact JSON object, "host" first, "port_forward_method" second.
  std::string String() const;
};

// Whether a ProxyCommand text is an internal one: its first character, as
// stored and before any trimming, is "{".
bool IsInternalProxyCommand(std::string_view proxy_command);

// Reads any JSON object: missing keys (and null values) read as empty
// texts, unknown keys are ignored. Fails with "invalid internal
// ProxyCommand: <cause>" for text that is not one JSON object, for a known
// key whose value is not a text, or for text past kMaxInternalProxyCommand.
errors::Result<InternalProxyCommand> ParseInternalProxyCommand(std::string_view text);

}  // namespace local::sshclient
