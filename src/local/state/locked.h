// The state lock and the one way a command writes its changes to the state
// file. Several processes of one user (and several tasks of one command)
// work on "state.json" at once: a login waiting in the browser, an
// enrolment, a device-token refresh. Each holds the accounts as loaded at
// its start, so saving that copy whole would undo what the others wrote
// meanwhile (an account enrolled, a token rotated). Instead a writer takes
// the state lock, reads the file afresh, applies only its own change and
// saves that.
//
// The lock is an flock on "state.lockfile" in the Data directory, taken
// through each caller's own open of the file, so two tasks of one process
// exclude each other as two processes do. Functions are safe from any
// thread; a held lock belongs to the thread that uses it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "filelock/filelock.h"
#include "local/state/state.h"
#include "timestamp/timestamp.h"
#include "xbackoff/xbackoff.h"

namespace local::state {

inline constexpr std::string_view kStateLockFileName = "state.lockfile";
// How long a command waits for another to release the state lock: a browser
// login can take a person several minutes, but not a quarter of an hour.
inline constexpr std::chrono::seconds kStateLockWaitCap{900};
// Written once to standard error when the lock is held elsewhere.
inline constexpr std::string_view kWaitingOnLoginLine = "Waiting on existing Login process...\n";

// What LockStateFile uses besides the file; every member has a default.
struct StateLockOptions {
  // The Data directory; empty: that of the process-wide per-user
  // directories.
  std::string dir{};
  // How long to keep trying, counted from the first try.
  std::chrono::nanoseconds cap = kStateLockWaitCap;
  // The clock the cap is measured with; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // The pauses between tries; unset: a fresh xbackoff::HumanLocal().
  std::shared_ptr<xbackoff::ExponentialBackOff> policy{};
  // Where the waiting line goes; unset: standard error.
  std::function<void(std::string_view)> notice{};
};

// The lock file's path in dir (empty: the process-wide Data directory).
// Fails with ErrNoStatePath() before the per-user directories are set.
errors::Result<std::string> StateLockPath(std::string_view dir);

// Takes the state lock, trying at once and then after each pause of the
// policy; prints kWaitingOnLoginLine once, at the first miss. Before every
// try but the first, fails with "timeout waiting for lock on <path>" once
// more than opts.cap has passed since the first. Fails with the file
// system's error when the lock file cannot be opened or created (it is
// made 0600 when missing and stays on disk), or with c's error when c ends
// while waiting.
errors::Result<filelock::Lock> LockStateFile(const ctx::Context& c, StateLockOptions opts = {});

// Whether a change to the state of dir (empty: the process-wide Data
// directory) can be saved, checked before a command asks the service for
// something it must then store (an enrolment's new device, a rotated
// token): what the service hands out and the client cannot keep is lost
// to everyone. The state file must load as UpdateLocked loads it
// (LoadState's errors, which say what the user can do about a file that
// does not read), the Data directory must take new files
// of this user (it is made 0700 when missing, as a save makes it; the
// access error otherwise), and the lock file must open (it is made when
// missing, as LockStateFile makes it). Takes no lock and changes no file.
errors::Status CheckUpdatable(std::string_view dir);

// A command's change to the accounts, applied to the state as it is on disk.
using StateChange = std::function<errors::Status(State&)>;

// Loads the state file of dir (empty: the process-wide Data directory)
// afresh, applies change and saves the result, all while the caller holds
// the state lock (`held`, taken with LockStateFile). A file that cannot be
// read, decoded or is of another version fails with the loader's error and
// stays as it was; so does a failing change. Returns the state as saved.
errors::Result<State> UpdateLocked(const filelock::Lock& held, std::string_view dir,
                                   const StateChange& change);

// LockStateFile, then UpdateLocked; the lock is released on return.
errors::Result<State> UpdateStateFile(const ctx::Context& c, const StateChange& change,
                                      StateLockOptions opts = {});

// The changes commands make. Each finds its account by id in the fresh
// state; an account removed meanwhile is not brought back (the change then
// does nothing).
//
// The account's login and device credentials as the command holds them:
// user, device token and its refresh time, client token and its expiry.
StateChange SetAccountTokens(const TeamState& account);
// The account with this id becomes the default one.
StateChange SetDefaultAccount(std::string id);
// The account with this id is removed (the default moving to the first
// remaining account); nothing happens when it is already gone.
StateChange RemoveAccount(std::string id);
// Every account is removed and no default is left.
StateChange RemoveAllAccounts();

// Copies the credentials named by SetAccountTokens from one record of an
// account to another (the fresh file's into the command's, when another
// process logged in or refreshed first).
void CopyAccountTokens(const TeamState& from, TeamState& to);

// Whether the account has a client token that is valid at now: one that
// expires exactly now still is.
bool HasValidClientToken(const TeamState& account, const timestamp::Time& now);

}  // namespace local::state
