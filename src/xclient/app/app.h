// The desktop app: whether it runs, and starting it. The command wrapper
// asks before every command body so that the helper service the app starts
// is there when a command needs it; neither answer ever stops a command.
//
// The platform answers through Platform, chosen once (SetPlatform swaps it,
// for tests). This machine has no window system workspace to ask, so the
// stand-in reports the app as not running and launches it with the system
// "open" tool found on PATH, as the target platform does. Safe from any
// thread.
#pragma once

#include <memory>
#include <string_view>

#include "errors/errors.h"

namespace xclient::app {

// Where the desktop app is installed.
inline constexpr std::string_view kAppBundlePath = "/Applications/Vardeko.app";
// Its bundle identifier.
inline constexpr std::string_view kBundleID = "com.vardeko.desktop";
inline constexpr std::string_view kLaunchFailed = "Failed to open Vardeko Application";

// "app: not implemented": answered on a platform without a desktop app.
const errors::Error& ErrNotImplemented();

class Platform {
 public:
  virtual ~Platform() = default;
  // Whether at least one instance of the app runs.
  virtual errors::Result<bool> IsRunning() = 0;
  // Starts the app; returns the failure of doing so.
  virtual errors::Status Launch() = 0;
};

// The stand-in of this machine: never running; Launch runs
// "open -a /Applications/Vardeko.app", waits for it, and on failure logs
// kLaunchFailed with "command" (the tool's argument list) and "output" (its
// standard output and error together) at error level and returns the
// tool's error.
std::unique_ptr<Platform> NewDefaultPlatform();

// Replaces the process's platform (tests); null restores the default.
void SetPlatform(std::unique_ptr<Platform> p);

errors::Result<bool> IsRunning();
errors::Status Launch();

}  // namespace xclient::app
