// The program's entry: fixes the per-user directories, starts logging, and
// runs either the helper service of the desktop app or the command line.
// Every way out goes through the exit code returned here.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdir/appdir.h"
#include "cli/cli.h"
#include "errors/errors.h"
#include "filelock/filelock.h"
#include "keyring/keyring.h"
#include "local/helper/helper.h"
#include "mkdirperms/mkdirperms.h"
#include "process/allocator.h"
#include "process/no_core.h"
#include "slog/slog.h"
#include "slog/text_handler.h"
#include "svc/gwmanager/gwmanager.h"
#include "terminal/writer.h"
#include "utils/url.h"
#include "vdk/app.h"
#include "vdk/logging.h"
#include "version/version.h"

namespace {

// Filled with appdir::CheckHome's reason and what the program will not do.
constexpr std::string_view kHomeRefused =
    "error: %s: vdk keeps accounts, tokens and keys under the home directory and %s\n";
constexpr std::string_view kNotInWorkingDirectory = "will not put them in the working directory";
constexpr std::string_view kNotCreatingHome = "will not create it";
// Said under the failure to make a folder of the program's when something
// under HOME is in the way (appdir::HomeObstacle).
constexpr std::string_view kNeedsWritableHome =
    "needs to write there: make it writable, or set HOME to a directory of yours";
constexpr std::string_view kNeedsFolder = "needs a folder of that name there: move the file away";
constexpr std::string_view kDataDirFailed = "failed to create data directory: %s\n";
constexpr std::string_view kLoggingFailed = "failed to init logging: %s\n";
constexpr std::string_view kKeyringFailed = "failed to init keyring: %s\n";
// Said once a second into a wait on a lock file another process holds (the
// keychain's, the bridge key's, a known_hosts file's, ...).
constexpr std::string_view kWaitingOnLock = "Waiting on %s, locked by another process...\n";

// What is said here before anything else runs goes through the one writer
// of standard error as well: HOME and the errors' texts come from outside.
const terminal::Writer& Err() { return terminal::Stderr(); }

// Says what under HOME is in the way of the program's folders
// (appdir::HomeObstacle), each obstacle once, after the failures' own lines.
void SayHomeObstacles(const std::vector<errors::Error>& obstacles) {
  std::vector<std::string> said;
  for (const errors::Error& why : obstacles) {
    if (!why || std::find(said.begin(), said.end(), why.Message()) != said.end()) continue;
    said.push_back(why.Message());
    (void)Err().Printf(
        kHomeRefused, why.Message(),
        errors::Is(why, appdir::ErrHomeBlocked()) ? kNeedsFolder : kNeedsWritableHome);
  }
}

// Before every other initialiser of the program, so before any secret is
// in memory: however the process ends, no core of it is written.
[[gnu::constructor(101)]] void NoCoreOfThisProgram() { process::NoCoreDumps(); }

}  // namespace

int main(int argc, char** argv) {
  process::TuneAllocator();
  version::Init();
  // What the program read from the environment before main is said first,
  // on standard error: the logging set-up below writes to files, and
  // before it nothing is shown at all.
  utils::LogAllowInsecureHTTPReading(
      slog::Logger(std::make_shared<slog::TextHandler>(STDERR_FILENO, slog::Level::kInfo)));
  // Schemas that no code path reaches are kept here so they are linked in
  // and known to the runtime (built on first look-up, not now).
  (void)svc::gwmanager::Linked();

  // Without an absolute home directory every per-user path would be
  // relative to the working directory, scattering secrets wherever the
  // program was started and losing the account from any other folder; a
  // home that is not there is a mistake too, and making it (parents and
  // all, for the log folder first) would hide it. Checked before anything
  // is created.
  if (auto st = appdir::CheckHome(); !st) {
    const bool missing = errors::Is(st.error(), appdir::ErrHomeNotADirectory());
    (void)Err().Printf(kHomeRefused, st.error().Message(),
                       missing ? kNotCreatingHome : kNotInWorkingDirectory);
    return 1;
  }

  appdir::SetCurrent(appdir::New(std::string(appdir::kAppName)));
  errors::Error data_obstacle;
  if (auto st = mkdirperms::MakeDirsWithPerms(appdir::Current()->Data, 0700); !st) {
    (void)Err().Printf(kDataDirFailed, st.error());
    data_obstacle = appdir::HomeObstacle(appdir::Current()->Data);
  }

  filelock::SetWaitNotice(
      [](const std::string& path) { (void)Err().Printf(kWaitingOnLock, path); });

  const std::vector<std::string> args(argv, argv + argc);
  if (auto st = vdk::InitLogging(args); !st) {
    (void)Err().Printf(kLoggingFailed, st.error());
    SayHomeObstacles({data_obstacle, appdir::HomeObstacle(appdir::Current()->Logs)});
    return 1;
  }
  SayHomeObstacles({data_obstacle});

  if (args.size() == 2 && args[1] == vdk::kHelperServiceArg) {
    auto kr = keyring::ProvideKeyring();
    if (!kr) {
      (void)Err().Printf(kKeyringFailed, kr.error());
      return 2;
    }
    errors::Status st = local::helper::Run(keyring::WithKeyring(ctx::Background(), *kr));
    if (!st) (void)Err().Printf("error: %s\n", st.error());
    // Tasks of the helper may still be running and hold the service: leave
    // without running destructors under them. Log writes are unbuffered.
    std::fflush(nullptr);
    std::_Exit(st ? 0 : 1);
  }

  cli::App app = vdk::NewApp(false);
  return cli::ExitCode(app.Run(args));
}
