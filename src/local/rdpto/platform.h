// Where the platform keeps the RDP viewers. The target platform installs them
// as application bundles under "/Applications"; this machine has none, so the
// default root finds nothing and locating a viewer fails with the no-viewer
// text. Tests (and the test harness) move the root to a temp directory that
// holds fake bundles. The platform's tools ("mdls", "osascript", "open") are
// found on PATH by name.
#pragma once

#include <string>
#include <string_view>

namespace local::rdpto {

// The viewers' executables, relative to the root.
inline constexpr std::string_view kRoyalTSXExecutable =
    "/Applications/Royal TSX.app/Contents/MacOS/RoyalTSX";
inline constexpr std::string_view kMacFreeRDPExecutable =
    "/Applications/MacFreeRDP.app/Contents/MacOS/MacFreeRDP";

// The platform's tools, found on PATH.
inline constexpr std::string_view kMdlsTool = "mdls";
inline constexpr std::string_view kOsascriptTool = "osascript";
inline constexpr std::string_view kOpenTool = "open";

struct Platform {
  // The directory the viewers' paths hang under: "/" except in tests.
  std::string appsRoot = "/";

  std::string RoyalTSXExecutable() const;
  std::string MacFreeRDPExecutable() const;
};

// The platform of this program: the real root.
Platform DefaultPlatform();

}  // namespace local::rdpto
