// The per-user directories where the program keeps its files: Config (the
// configuration file), Data (account state, caches, credential stores, lock
// files), Logs and Runtime. The entry point builds the set once at start with
// New, stores it with SetCurrent before any other code runs, and the command
// wrapper puts it into every command's context (WithContext); code reads it
// with FromContext, which falls back to the process-wide set (the helper
// service runs without one in its contexts). Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appdir/cleanpath.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace appdir {

// The application name the program uses for its directories.
inline constexpr std::string_view kAppName = "Vardeko";

// One set of per-user directories. Data and Config are always the same
// directory, so the configuration file and the state file lie side by side.
struct Appdir {
  std::string App;      // the application name
  std::string Data;     // $HOME/Library/Application Support/<App>
  std::string Config;   // same as Data
  std::string Logs;     // $HOME/Library/Logs/<App>
  std::string Runtime;  // $TMPDIR/<App>

  friend bool operator==(const Appdir&, const Appdir&) = default;
};

// The set for an application name, from HOME and TMPDIR as they are now.
// The parts are joined with "/", empty parts are dropped and the result is
// cleaned, so an unset or empty HOME gives relative paths
// ("Library/Application Support/<App>") and an unset TMPDIR gives a Runtime
// that is the bare name. Creates nothing on disk. Never fails.
Appdir New(std::string_view app);

// Why HOME, as it is now, cannot hold the per-user directories; success
// when it can. The entry point refuses to start on a failure, before it
// creates or opens anything: an unset, empty or relative HOME would put the
// per-user paths under the working directory, and one that names no
// directory (a typo, a stale variable) would have its whole path created.
// Fails with ErrHomeNotSet (unset or empty), ErrHomeRelative (not starting
// with "/"; the message names it) or ErrHomeNotADirectory (it, followed
// through symbolic links, is missing, is not a directory or cannot be
// looked at; the message names it and the reason). The program's own
// folders under an existing HOME are no concern here.
errors::Status CheckHome();
const errors::Error& ErrHomeNotSet();         // "HOME is not set"
const errors::Error& ErrHomeRelative();       // "HOME is not an absolute path"
const errors::Error& ErrHomeNotADirectory();  // "HOME is not an existing directory"

// What under HOME keeps the program's folder dir (a path under HOME) from
// being made or written, said as CheckHome's refusals are: "HOME is not
// writable (\"<home>\": <reason>)" (ErrHomeNotWritable), or "<path> is
// not writable (<reason>)" for a folder on the way, or "<path> is not a
// directory" (ErrHomeBlocked) for a file where a folder of the way
// should be. None when nothing on the way is at fault (dir is not under
// HOME, or the failure had another cause).
errors::Error HomeObstacle(std::string_view dir);
const errors::Error& ErrHomeNotWritable();  // "HOME is not writable"
const errors::Error& ErrHomeBlocked();      // "is not a directory"

// A child of parent that carries set.
ctx::Context WithContext(const ctx::Context& parent, Appdir set);

// The set carried by c; when it carries none, the process-wide set. When
// that is not set either, this is a programming error (the entry point sets
// it before anything else runs): prints "no appdir configured" on standard
// error and aborts the process.
Appdir FromContext(const ctx::Context& c);

// Stores the process-wide set. The entry point calls it once, before logging
// starts; afterwards it is only read.
void SetCurrent(Appdir set);

// The process-wide set, or nothing before SetCurrent.
std::optional<Appdir> Current();

}  // namespace appdir
