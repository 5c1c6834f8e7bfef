// The accounts this user is enrolled in (one account = one team on one
// service instance, with its user), kept in "state.json" in the Data
// directory. A State is loaded once per command run or helper operation,
// changed in memory and saved whole by atomic replacement; processes that
// save at the same time each replace the whole file and the last one wins.
//
// A State and its TeamState records have no lock: one thread owns them.
// Accounts are shared records: what Current, Find and the other lookups
// return is the record in the list, so a refreshed token set through it is
// written by the next Save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "keyring/keyring.h"
#include "local/state/trustfwd.h"
#include "timestamp/timestamp.h"

namespace local::state {

namespace store {
class Store;
}  // namespace store

class State;
struct TeamState;
using TeamPtr = std::shared_ptr<TeamState>;
namespace detail {
errors::Result<State> Decode(std::string_view data, State st);

// What a State loaded from the account store remembers of it: each
// account's document and the default account as loaded or last saved.
struct StoreBase {
  std::map<std::string, std::string> docs;
  std::string defaultTeamID;
};
errors::Status LoadFromStore(State& st, store::Store& s);
errors::Status SaveToStore(State& st, const std::shared_ptr<store::Store>& s);

// One account as a compact JSON document (the members of an account of
// the file), and back. Decoding fails with the JSON reader's error.
errors::Result<std::string> EncodeTeam(const TeamState& t);
errors::Result<TeamState> DecodeTeamDoc(std::string_view doc);
// The file's bytes for these accounts and default account.
errors::Result<std::string> RenderState(std::vector<TeamPtr> teams, std::string default_team);
}  // namespace detail

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kStateVersion = "v1";
// A state file is a few kilobytes; anything near this is not ours.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024 * 1024;
// What a user can do about a state file that does not read; the program
// never writes over it.
inline constexpr std::string_view kUnreadableStateAdvice =
    "the file was left as it is: repair it or restore it from a backup, or move it aside and "
    "enroll again";

// The JSON keys of the file, in the order they are written.
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyTeams = "teams";
inline constexpr std::string_view kKeyDefaultTeam = "default_team";
inline constexpr std::string_view kKeyID = "id";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyUser = "user";
inline constexpr std::string_view kKeyURL = "url";
inline constexpr std::string_view kKeyToken = "token";
inline constexpr std::string_view kKeyLastUsed = "last_used";
inline constexpr std::string_view kKeyClientToken = "client_token";
inline constexpr std::string_view kKeyClientTokenExpires = "client_token_expires";
inline constexpr std::string_view kKeyTokenRefreshAfter = "token_refresh_after";
inline constexpr std::string_view kKeyProductType = "product_type";

// One account. The two tokens are kept sealed by the context's keyring
// ("v1::" and base64), or plain in files written before sealing existed.
struct TeamState {
  std::string ID;    // random version 4 UUID, lower case with hyphens
  std::string Name;  // the team name
  std::string User;  // the user name in the team; may be empty
  std::string URL;   // the team's API address
  std::string RawToken;
  uint64_t LastUsed = 0;  // Unix seconds; 0 when never set
  std::string RawClientToken;
  timestamp::Time ClientTokenExpires;  // zero when there has never been a client token
  timestamp::Time TokenRefreshAfter;   // zero when unset
  std::string ProductType;             // kept as read

  // Seals token with the context's keyring and stores it in RawToken
  // (SetClientToken: RawClientToken). Fails with the keyring's error
  // (ErrNoSystemKeyringDefined without a keyring in c) and then leaves the
  // field as it was. An empty token is stored as the empty text.
  errors::Status SetToken(const ctx::Context& c, std::string_view token);
  errors::Status SetClientToken(const ctx::Context& c, std::string_view token);

  // The device token (GetDecryptedClientToken: the client token) opened
  // with the context's keyring; a plain token comes back unchanged. A key
  // missing from the keyring gives ErrMissingKeyAdvice(); other failures
  // are the keyring's, unchanged. Failures are logged at debug level with
  // the keyring's description.
  errors::Result<std::string> GetDecryptedToken(const ctx::Context& c) const;
  errors::Result<std::string> GetDecryptedClientToken(const ctx::Context& c) const;
};

// "missing key in keyring to decrypt token - ...": what a user sees when
// the key that sealed a token is gone. Compare with errors::Is.
const errors::Error& ErrMissingKeyAdvice();

// The last change of the default account, for the store-backed form.
struct DefaultIntent {
  std::string ID;
  bool Explicit = false;
  friend bool operator==(const DefaultIntent&, const DefaultIntent&) = default;
};

class State {
 public:
  std::string Version;
  // In the order added. Empty and never set is written as null.
  std::vector<TeamPtr> Teams;
  std::string DefaultTeamID;

  // The file this state was loaded from and Save writes to.
  const std::string& StatePath() const { return state_path_; }
  const std::string& PreferredTeamID() const { return preferred_team_id_; }

  // Change records kept for a store-backed form; the file form only keeps
  // them up to date.
  const std::map<std::string, bool>& AddIntent() const { return add_intent_; }
  const std::optional<DefaultIntent>& DefIntent() const { return def_intent_; }
  const std::set<std::string>& DedupRemoved() const { return dedup_removed_; }

  // The account hints of this run chose: preferred over the default.
  TeamPtr Current() const;
  // The default account, else the first; null when there are none.
  TeamPtr ActiveAccount() const;
  // The first account whose id is exactly id; null when none.
  TeamPtr FindTeamStateByID(std::string_view id) const;
  // The account for a team name (or account id) on an instance (a host,
  // host:port, or URL). Both empty: ActiveAccount (null when no accounts,
  // and no error). Fails with "instance url failed to parse: ...", "saved
  // team url failed to parse: ..." or "unable to find matching team for
  // ...".
  errors::Result<TeamPtr> Find(std::string_view team, std::string_view instance) const;

  // The first account with the same team name, URL and user (any case);
  // null and no error when there is none, else it and the "already exists"
  // error.
  std::pair<TeamPtr, errors::Error> CheckDuplicateAccounts(const TeamState& account) const;
  // Appends account (giving it a new id when it has none). A duplicate
  // fails with CheckDuplicateAccounts' error unless replace is set, which
  // removes the duplicate first. The first account becomes the default.
  errors::Status AddTeam(TeamPtr account, bool replace);
  // Makes id the default account; id is not checked against the list.
  void SetDefaultTeam(std::string_view id);
  // Removes every account with this id; the old list is not modified. A
  // removed default moves to the first remaining account.
  void RemoveTeamByID(std::string_view id);
  // Empties the list and clears the default; returns the old list.
  std::vector<TeamPtr> RemoveAllTeams();
  // Collapses accounts whose user, team name and URL are equal in any case,
  // keeping the one whose client token expires later (the earlier one on a
  // tie); the default follows the kept account.
  void DeduplicateState();

  // Makes the account with this id the current one of this run (in memory
  // only: nothing of it is saved), as a hint would have.
  void SetCurrent(std::string_view id);

  // Five aligned lines describing account for a confirmation prompt.
  std::string DescribeTeam(const TeamState& account) const;
  // The same at a given present time.
  std::string DescribeTeamAt(const TeamState& account, const timestamp::Time& now) const;

  // Sets Version to "v1" and writes the file: the directory made 0700, the
  // file replaced atomically with mode 0600. Fails with the step's error and
  // leaves the old file as it was; a time outside the years 0 to 9999 cannot
  // be written. When an account store is active (store_backed.h), the
  // state is merged into the store instead.
  errors::Status Save();
  // Sets Version to "v1" and gives the file's bytes.
  errors::Result<std::string> Render();
  // The file's JSON form of this state as it stands (Version unchanged, so
  // a state loaded from no file keeps its empty version), each level
  // indented by indent. Fails as Render.
  errors::Result<std::string> Encode(std::string_view indent) const;

  // Seals every plain token of every account with the context's keyring;
  // box only tells which tokens are sealed already (those are left alone,
  // whatever key sealed them). The first failure is returned; accounts
  // handled before it stay sealed in memory. Saves nothing.
  errors::Status EncryptTokensForState(const ctx::Context& c, const keyring::SecretBox& box);

 private:
  friend errors::Result<State> LoadState(std::string_view dir);
  friend errors::Result<State> detail::Decode(std::string_view data, State st);
  friend errors::Status detail::LoadFromStore(State& st, store::Store& s);
  friend errors::Status detail::SaveToStore(State& st, const std::shared_ptr<store::Store>& s);
  friend std::pair<std::optional<State>, errors::Error> NewWithPreferredTeamHints(
      const ctx::Context& c, std::string_view dir, std::string_view instance, std::string_view team,
      const TrustForwarding& fwd);

  // Removes this one record (not every record with its id).
  void RemoveEntry(const TeamPtr& t);

  bool teams_set_ = false;  // distinguishes "[]" from null
  std::string preferred_team_id_;
  std::string state_path_;
  std::map<std::string, bool> add_intent_;
  std::optional<DefaultIntent> def_intent_;
  std::set<std::string> dedup_removed_;
  std::optional<detail::StoreBase> base_;  // only for a State loaded from the store
};

// The session text of an account at now: "Never used" without a client
// token expiry, else "Expired <d> ago" or "Valid for <d>", the distance
// rounded to the minute (1h30m0s, 26h0m0s).
std::string SessionStatusText(const TeamState& account, const timestamp::Time& now);

// "state: no state path given and the application directory is not
// initialized": LoadState without a directory before the per-user
// directories are set, or Save of a State that was never loaded.
const errors::Error& ErrNoStatePath();

// The cause of LoadState's "state.json: invalid version: '<v>'", whose text
// is that alone: errors::Is tells a file of another version.
const errors::Error& ErrStateVersion();

// Loads dir/state.json; dir empty means the Data directory of the
// process-wide per-user directories. A missing file gives an empty state
// (this is the first run). Fails with "state: no state path given and the
// application directory is not initialized", the read error, "state: parse
// <path>: <reason>: <kUnreadableStateAdvice>" for malformed JSON or a value
// of the wrong type, or "state.json: invalid version: '<v>' in <path>:
// <kUnreadableStateAdvice>". The file is never changed by
// loading. When an account store is active (store_backed.h), the accounts
// come from the store instead.
errors::Result<State> LoadState(std::string_view dir);

// The state in data (the file's bytes), de-duplicated. Fails as LoadState
// does for malformed JSON (without the path) or a wrong version.
errors::Result<State> ParseState(std::string_view data);

// LoadState, then: with no accounts and a trust-forwarding socket, the
// forwarding peer's account stands in (in memory only); with a team or
// instance hint, the matching account becomes the preferred one. A failed
// Find gives the state together with the error; other failures give no
// state.
std::pair<std::optional<State>, errors::Error> NewWithPreferredTeamHints(
    const ctx::Context& c, std::string_view dir, std::string_view instance, std::string_view team,
    const TrustForwarding& fwd = DefaultTrustForwarding());

}  // namespace local::state
