// The Azure wire-server client: machines of the older platform generation
// publish their addresses there in XML documents (the supported versions,
// the goal state and the shared configuration). Reads go through the retry
// client. Finding the wire server's address and the VM id needs the
// platform's help, which this system does not give: GetFabricAddress and
// GetVMID fail naming it, so detection rests on the instance service.
//
// Safe from any thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "azure/metadata/retry/retry.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace azure::metadata::fabric {

// The program's metadata agent name, sent to the wire server and as the
// first part of the instance requests' User-Agent.
inline constexpr std::string_view kAgentName = "VdkMetadataAgent";
// The wire-server protocol version this client speaks.
inline constexpr std::string_view kFabricVersion = "2012-11-30";
// The running system's name in the "not supported" errors.
inline constexpr std::string_view kOSName = "linux";

// The machine's addresses as the shared configuration gives them (IP texts
// in canonical form), each absent when not found.
struct Metadata {
  std::optional<std::string> VirtualIPv4;
  std::optional<std::string> DynamicIPv4;
};

// The version check, then the shared configuration of the wire server at
// ip. Fails with the first step's error, unwrapped.
errors::Result<Metadata> FetchMetadataFromIP(const ctx::Context& c, std::string_view ip);

// The wire server's address. Always fails here: "GetFabricAddress not
// supported on this os: linux".
errors::Result<std::string> GetFabricAddress(const ctx::Context& c);
// The VM id. Always fails here: "GetVMID not supported on this os: linux".
errors::Result<std::string> GetVMID(const ctx::Context& c);

namespace detail {
// The wire server's retry client: 1 s first wait, 5 s longest, 10 attempts
// (as the settings say), and the agent-name, version and XML content-type
// headers.
retry::Client getClient();
// "host" of the wire server's URLs for ip (with the settings' port).
std::string hostOf(std::string_view ip);
errors::Status assertFabricCompatible(const ctx::Context& c, std::string_view ip,
                                      std::string_view version);
errors::Result<Metadata> fetchSharedConfig(const ctx::Context& c, std::string_view ip);
errors::Result<Metadata> parseSharedConfig(std::string_view doc);
// The documents' readers; each fails with the XML reader's error.
errors::Result<std::vector<std::string>> parseVersions(std::string_view doc);
errors::Result<std::string> parseGoalState(std::string_view doc);
}  // namespace detail

}  // namespace azure::metadata::fabric
