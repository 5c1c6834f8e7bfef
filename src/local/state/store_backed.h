// The state in the account store's database form instead of state.json:
// LoadState and Save turn to it while a store is active, merging each
// save with what other processes committed since this State was loaded,
// account by account; every save that writes marks an export owed, and
// the export keeps a copy of the accounts in a legacy state.json.
//
// No operation of the program activates a store or sets the export
// directory; the slots below are the way in. All functions here are safe
// from any thread; a State still belongs to one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/state/state.h"
#include "local/state/store/store.h"
#include "timestamp/timestamp.h"

namespace local::state {

// Meta keys of the store-backed state.
inline constexpr std::string_view kMetaDefaultTeam = "st.default_team";
inline constexpr std::string_view kMetaRev = "st.rev";
inline constexpr std::string_view kMetaExportPending = "st.export.pending";
inline constexpr std::string_view kMetaExportPendingRev = "st.export.pending_rev";
inline constexpr std::string_view kMetaExportHash = "st.export.hash";
inline constexpr std::string_view kMetaExportHashAt = "st.export.hash_at";

// The export directory's lock file, shared by every exporting process.
inline constexpr std::string_view kExportLockFileName = "state.export.lock";

// "an account with the same team, url and user already exists"
const errors::Error& ErrDuplicateAccount();
// "account identity changed concurrently"
const errors::Error& ErrIdentityChanged();
// "legacy state.json is invalid"
const errors::Error& ErrLegacyStateInvalid();
// "legacy state.json is unreadable"
const errors::Error& ErrLegacyUnreadable();
// "state store has accounts but no migration marker"
const errors::Error& ErrUnmarkedStore();

using StorePtr = std::shared_ptr<store::Store>;
using StoreProvider = std::function<errors::Result<StorePtr>()>;

// The process-wide slots, all empty at start. A registered store wins over
// the provider. The commit hook runs after every save that wrote.
void SetRegisteredStore(StorePtr s);
void SetStoreProvider(StoreProvider provider);
void SetCommitHook(std::function<void()> hook);

// The registered store; else the provider's answer; else null and no error.
errors::Result<StorePtr> ActiveStore();

// Three-way merge of one account's documents: what this process loaded
// (base), what it has now (mine) and what the store holds (current). The
// login members and the device-token members each move as a group; other
// members changed here replace current's. Fails with "mergeDoc: base:
// ...", "mergeDoc: mine: ...", "mergeDoc: cur: ..." for a document that is
// not a JSON object (or whose "user" is neither text nor null), or with
// ErrIdentityChanged wrapped when the account's user was changed in a way
// that cannot be reconciled. The result's members are sorted by name.
errors::Result<std::string> MergeDoc(std::string_view base, std::string_view mine,
                                     std::string_view current);

// The export to the legacy state.json.
//
// The directory exported into; empty (the default) means no export runs.
void SetLegacyDir(std::string dir);
std::string LegacyDir();
// Writes the store's accounts to dir/state.json when an export is owed,
// under the directory's export lock, and clears the owed mark unless a
// save came in meanwhile. Fails with "export: ..." errors; the export
// stays owed then.
errors::Status ExportNow(const ctx::Context& c, store::Store& s, std::string_view dir);
// After a save that wrote: exports at once when notify is set and a
// directory is set; a failure is logged and printed as a warning.
void LegacyExportOnCommit(const StorePtr& s, bool notify);
// After loading from the store: exports when owed, at most once per
// retry delay for the same store; a failure is logged.
void LegacyExportOnAccess(const StorePtr& s);
// The wait after n consecutive failed on-access exports: 2s for n <= 1,
// doubling per further failure, at most 300s.
std::chrono::nanoseconds ExportRetryDelay(int failures);

namespace detail {
// Test seams of the export: the clock, a hook that may fail the export at
// a named point ("after-snapshot", "after-write", "before-recheck",
// "before-write", "before-clear"), and where the on-commit warning goes.
// An empty function restores the default.
void SetExportClock(std::function<timestamp::Time()> now);
void SetExportFailpoint(std::function<errors::Status(std::string_view point)> failpoint);
void SetExportStderr(std::function<void(std::string_view)> write);
}  // namespace detail

}  // namespace local::state
