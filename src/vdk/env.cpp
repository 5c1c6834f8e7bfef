// `env`: where this client keeps its files, for support and scripts.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "appdir/appdir.h"
#include "client/sdk/client.h"
#include "pathutil/pathutil.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "vdk/commands.h"
#include "vdk/logging.h"
#include "vdk/printer/printer.h"
#include "version/version.h"

namespace vdk {

errors::Status EnvFn(const ctx::Context& c, cli::Context& cc) {
  const appdir::Appdir dirs = appdir::FromContext(c);
  // In byte order of the names.
  const std::array<std::pair<std::string_view, std::string>, 4> table{{
      {"CONFIG", dirs.Config},
      {"DATA", dirs.Data},
      {"LOGS", dirs.Logs},
      {"RUNTIME", dirs.Runtime},
  }};
  if (cc.NArg() > 0) {
    std::string name = cc.Arg(0);
    size_t b = name.find_first_not_of(" \t\r\n\v\f");
    size_t e = name.find_last_not_of(" \t\r\n\v\f");
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    for (const auto& [key, dir] : table) {
      if (key == name) {
        printer::SafePrintln(dir);
        return {};
      }
    }
    // The process ends here as far as the user can tell: no failure is
    // logged for a name that is simply unknown.
    return errors::Fail(cli::ExitNow(text::Sprintf("no env variable %+q", name), 1));
  }
  for (const auto& [key, dir] : table) printer::SafePrintf("\t%s=%s\n", key, dir);
  return {};
}

}  // namespace vdk

namespace vdk {

namespace {

// The compiler that built this program, as it names itself.
constexpr std::string_view kToolchain =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "gcc " __VERSION__;
#else
    "unknown";
#endif

}  // namespace

errors::Status VersionFn(const ctx::Context& c, cli::Context&) {
  // The log folder comes from the environment (HOME, XDG variables).
  (void)terminal::Stderr().Printf(
      "Version: %s\nBuild Info:\n\tcompiler=%s\n\tos=%s\n\tarch=%s\nRuntime Info:\n\tLOGDIR=%s\n",
      version::Text(), kToolchain, client::sdk::detail::BuildOS(), client::sdk::detail::BuildArch(),
      pathutil::Join({appdir::FromContext(c).Logs, kLogFolder}));
  return {};
}

}  // namespace vdk
