// The viewer version check: the bundle's version as the platform's metadata
// tool reports it, against a minimum.
#include <cstdlib>
#include <string>
#include <vector>

#include "local/rdpto/platform.h"
#include "local/rdpto/semver.h"
#include "local/rdpto/viewer.h"
#include "logfields/logfields.h"
#include "process/process.h"

namespace local::rdpto {
namespace {

constexpr std::string_view kNotAnApp = "not a valid MacOS .app";
constexpr std::string_view kNoAppVersion = "could not determine app version";
constexpr std::string_view kAppSeparator = ".app/";
// The metadata tool prints one short line; anything near this is not it.
constexpr size_t kMaxVersionOutput = 64 << 10;

size_t CountPieces(std::string_view path) {
  size_t pieces = 1;
  for (size_t at = path.find(kAppSeparator); at != std::string_view::npos;
       at = path.find(kAppSeparator, at + kAppSeparator.size())) {
    ++pieces;
  }
  return pieces;
}

}  // namespace

errors::Result<bool> isMinVersion(const slog::Logger& l, const ctx::Context& c,
                                  std::string_view appPath, std::string_view minVersion) {
  if (std::getenv(std::string(kIgnoreClientVersionEnv).c_str()) != nullptr) {
    l.Debug("VDK_IGNORE_RDP_CLIENT_VERSION is set, ignoring version",
            slog::String("appPath", std::string(appPath)));
    return true;
  }
  if (CountPieces(appPath) < 2) {
    l.Error(kNotAnApp, slog::String("path", std::string(appPath)));
    return errors::Fail(errors::New(std::string(kNotAnApp)));
  }
  const std::string app = std::string(appPath.substr(0, appPath.find(kAppSeparator))) + ".app";

  process::Command cmd;
  cmd.name = std::string(kMdlsTool);
  cmd.args = {"-raw", "-name", "kMDItemVersion", app};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.max_capture = kMaxVersionOutput;
  auto out = process::Run(c, std::move(cmd));
  if (!out) {
    l.Error(kNoAppVersion, slog::String("app", app), logfields::Error(out.error()));
    return errors::Fail(errors::New(std::string(kNoAppVersion)));
  }
  // Taken as printed: the tool ends its value without a line break, and
  // anything else is not a version.
  const std::string& appVersion = out->out;
  const int result = CompareSemver("v" + appVersion, "v" + std::string(minVersion));
  l.Debug("comparing semantic versions", slog::String("appPath", std::string(appPath)),
          slog::String("app", app), slog::String("appVersion", appVersion),
          slog::String("minVersion", std::string(minVersion)), slog::Int64("result", result));
  return result >= 0;
}

}  // namespace local::rdpto
