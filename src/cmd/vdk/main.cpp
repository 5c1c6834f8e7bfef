// The program's entry: fixes the per-user directories, then runs the command
// line. Start-up stays cheap: nothing heavy is initialised before it is used.
#include <cstdio>
#include <string>
#include <string_view>

#include "appdir/appdir.h"
#include "mkdirperms/mkdirperms.h"
#include "text/sprintf.h"
#include "version/version.h"

namespace {

constexpr std::string_view kProgramName = "vdk";
constexpr std::string_view kNoHome =
    "error: HOME is not set: vdk keeps accounts, tokens and keys under the home directory and "
    "will not put them in the working directory\n";
constexpr std::string_view kDataDirFailed = "failed to create data directory: %s\n";
constexpr std::string_view kUsage =
    "Usage: vdk [--version | --help]\n"
    "\n"
    "The client of the access service. No commands are available in this build yet.\n";

void Write(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

int main(int argc, char** argv) {
  version::Init();

  // Without a home directory every per-user path would be relative to the
  // working directory, scattering secrets wherever the program was started.
  if (!appdir::HasHome()) {
    Write(stderr, kNoHome);
    return 1;
  }

  appdir::SetCurrent(appdir::New(std::string(appdir::kAppName)));
  if (auto st = mkdirperms::MakeDirsWithPerms(appdir::Current()->Data, 0700); !st) {
    Write(stderr, text::Sprintf(kDataDirFailed, st.error()));
  }

  std::string_view arg = argc > 1 ? argv[1] : "";
  if (argc == 2 && (arg == "--version" || arg == "-v")) {
    Write(stdout, text::Sprintf("%v version %v\n", kProgramName, version::Text()));
    return 0;
  }
  if (argc == 1 || (argc == 2 && (arg == "--help" || arg == "-h"))) {
    Write(stdout, kUsage);
    return 0;
  }
  Write(stderr, text::Sprintf("error: unknown command %q\n", arg));
  return 1;
}
