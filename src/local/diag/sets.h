// The three diagnostics sets: what a support bundle holds on a user's
// computer (client), on a server running the agent, and on a gateway. Each
// set starts a bundle and adds its providers in a fixed order; building
// fails only when the bundle's archive cannot be made.
//
// Where the sets look (system roots, tools, the device facts) is a
// Platform; the program uses SystemPlatform(), tests their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "local/device/device.h"
#include "local/diag/bundle.h"

namespace local::diag {

// The provider name prefix of a gateway configuration dump.
inline constexpr std::string_view kGatewayConfigPrefix = "gateway-config:";
// Appended to the entry of the dump with every default filled in.
inline constexpr std::string_view kAllDefaultsSuffix = "-with-all-defaults";

struct Platform {
  // Roots that the server and gateway patterns start from.
  std::string EtcDir = "/etc";
  std::string VarLogDir = "/var/log";
  // Where the gateway daemon's configuration file is looked up.
  std::string GatewayConfigDir = "/etc/vdk/";
  // The platform tools, "/usr/bin/log" among them.
  local::device::ToolPaths Tools;
  // Finds "journalctl" on the search path.
  std::function<errors::Result<std::string>(std::string_view)> LookPath;
  DeviceFactory NewDevice = local::device::Current;
};

// This machine.
Platform SystemPlatform();

// The client configuration's text as the bundle holds it: the user part
// (name and password) of network.forward_proxy masked as a proxy setting,
// with or without its scheme, written in quotes or as a heredoc, and of every other URL in the text
// (values and comments) as urlparse masks URLs in text; every other byte as written, so support
// sees the file the user has.
std::string MaskedConfigText(std::string_view text);

// The client set copies vdk.conf through MaskedConfigText.
errors::Result<std::unique_ptr<D>> NewClientDiags(const local::device::Options& opts,
                                                  const Platform& p = SystemPlatform());
errors::Result<std::unique_ptr<D>> NewServerDiags(const local::device::Options& opts,
                                                  const Platform& p = SystemPlatform());
errors::Result<std::unique_ptr<D>> NewVidazidIiags(const local::device::Options& opts,
                                                   const Platform& p = SystemPlatform());

// The platform's part of each set; never fail.
errors::Status osClientDiags(D& d, const Platform& p);
errors::Status osServerDiags(D& d, const Platform& p);
errors::Status osVidazidIiags(D& d, const Platform& p);

// The gateway daemon's effective settings: one in-memory entry named by the
// configuration file's path (plus kAllDefaultsSuffix with include_defaults),
// every secret written as "omitted". After a failed Open it gives no entry.
ProviderPtr NewGatewayConfigProvider(bool include_defaults, std::string search_dir = "/etc/vdk/");

}  // namespace local::diag
