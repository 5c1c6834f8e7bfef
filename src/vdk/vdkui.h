// The session context of one command run: every command body that works on
// an account makes one vdkui and gets from it the account state (loaded once,
// with the --team/--instance hints), the API clients of the authentication
// mode that applies (built lazily, kept for the command), and the small
// user-facing helpers the commands and the enrolment flow share (opening a
// page in the browser, progress lines, the exit error for an unusable state
// file).
//
// Concurrent tasks of one command may ask it for the state and clients at
// the same time; its locks make the lazy building safe, and no two of them
// are ever held at once. The state object it hands out is shared, as are its
// account records: callers change them only as the session does (tokens
// under the state lock). Between processes, logins and every write of the
// state file go through the state lock (local/state/locked.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "client/sdk/composite_client.h"
#include "client/sdk/device_enrollment_client.h"
#include "client/sdk/options.h"
#include "client/sdk/server.h"
#include "client/sdk/team_client.h"
#include "client_trust_forwarding.pb.h"
#include "conc/once.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "filelock/filelock.h"
#include "local/enroll/enroll.h"
#include "local/enroll/status.h"
#include "local/state/locked.h"
#include "local/state/state.h"
#include "localstore/dcache/dcache.h"
#include "timestamp/timestamp.h"

namespace vdk {

// The sentinels ErrNoEnrolledTeam, ErrNoTeamNameSpecified and ErrTeamNameEmpty
// live with the command table (vdk/app.h).
// "this feature is not available when using HXV token authentication".
const errors::Error& ErrNotWithHXVToken();

// "missing key in keyring to decrypt token - ...": a cached forwarded token
// sealed with a key the keyring no longer has.
const errors::Error& ErrMissingTrustForwardingKey();

// The trust-forwarded token cache: "ctf_cache" in the Data directory;
// entries live two minutes.
inline constexpr std::string_view kCTFCacheName = "ctf_cache";
inline constexpr std::chrono::minutes kCTFCacheExpires{2};
// The purposes OpenURL names when the browser cannot be opened.
inline constexpr std::string_view kPurposeAuthenticate = "authenticate";
inline constexpr std::string_view kPurposeCompleteEnrollment = "complete enrollment";
inline constexpr std::string_view kWaitingOnBrowser = "Waiting on browser...\n";
inline constexpr std::string_view kBrowserEnrollmentCompleted =
    "Browser enrollment completed successfully.\n";
inline constexpr std::string_view kBrowserStepCompleted = "Browser step completed successfully.\n";

class vdkui final : public local::enroll::UI {
 public:
  // What tests replace; the defaults are the real clock, the state lock's
  // own defaults and the real device facts.
  struct Hooks {
    std::function<timestamp::Time()> now = timestamp::Now;
    // dir is ignored: the lock lies beside the state file.
    local::state::StateLockOptions lock{};
    // The device facts document (client gather mode) sent with logins and
    // device-token refreshes.
    std::function<errors::Result<std::string>(const ctx::Context&)> device_facts =
        GatherDeviceFacts;
    // The directory of the server agent's management socket; empty: the
    // agent's fixed directory.
    std::string management_dir;
    // How long a service login may take (connect, send and answer): an
    // agent that accepts and never answers must not hang the command.
    std::chrono::milliseconds service_login_timeout = std::chrono::seconds(30);
    // How long the exchange with the trust-forwarding peer may take.
    std::chrono::milliseconds ctf_timeout = std::chrono::seconds(30);
  };

  // The facts of this computer, gathered in client mode, as JSON.
  static errors::Result<std::string> GatherDeviceFacts(const ctx::Context& c);

  // newVDKUI: nothing is loaded yet; workload-token mode when HXV_TOKEN is
  // in the environment, even empty. cc must outlive the session.
  vdkui(ctx::Context c, const cli::Context& cc);
  vdkui(const vdkui&) = delete;
  vdkui& operator=(const vdkui&) = delete;

  // Service-login mode: set by the commands that honour service_auth.enable,
  // right after making the session and before any other use.
  bool ServiceAuth = false;
  // Workload-token mode; fixed at creation.
  const bool HXVTokenAuth;

  Hooks hooks;

  const ctx::Context& Context() const { return context_; }
  const cli::Context& CommandLine() const { return cc_; }

  // Whether the account state file is in use: neither service login nor a
  // workload token.
  bool StateAvailable() const { return !ServiceAuth && !HXVTokenAuth; }

  // The account state, loaded at the first call of either of these two with
  // the state of the Data directory; State passes the --instance and --team
  // values as hints, StateIgnoreOptions none, and whichever runs first
  // decides. Every later call returns the same object, or the same failure:
  // an exit error (code 1) "error: <cause>\n". State is refused in
  // workload-token mode with ErrNotWithHXVToken.
  errors::Result<local::state::State*> State();
  errors::Result<local::state::State*> StateIgnoreOptions() override;

  // The session's team name: in workload-token mode the --team value (or
  // VDK_TEAM; ErrNoTeamNameSpecified when neither is given, ErrTeamNameEmpty
  // when empty), else the current account's (ErrNoEnrolledTeam without one).
  errors::Result<std::string> CurrentTeamName();
  // The session's API URL: in workload-token mode from HXV_ADDR, else the
  // current account's.
  errors::Result<std::string> CurrentTeamURL();

  // The account for a team name (or id) and instance, in the state from
  // StateIgnoreOptions; fails as State::Find does.
  errors::Result<local::state::TeamPtr> findTeam(std::string_view name, std::string_view instance);
  // Makes the named account (with --instance) the default one and saves that
  // under the state lock. Nothing is written when the name matches nothing.
  errors::Status UseTeam(std::string_view name);
  // The names of all accounts in stored order.
  errors::Result<std::vector<std::string>> ListTeamNames();

  // The client settings from the configuration file (--config-file, else
  // the default one) with the program's User-Agent; fails with the
  // configuration's error.
  errors::Result<client::sdk::Options> ClientOptions(const ctx::Context& c) override;
  // A client without credentials for enrolling at url.
  errors::Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(
      std::string_view url) override;

  // The client of the current account's device token, refreshing that token
  // first when its refresh time has passed (an unset time has), under the
  // state lock: the new token and now (UTC) + 24 h are saved, unless
  // another process refreshed meanwhile, whose token is then taken over.
  errors::Result<std::shared_ptr<client::sdk::CompositeClient>> DeviceClient();
  // The client of the current account's client token (the user's login),
  // running the browser login under the state lock when the token is missing
  // or expired.
  errors::Result<std::shared_ptr<client::sdk::CompositeClient>> Client();
  // A client and team name from a service login over the local server
  // agent's management socket: a new connection, login and client per call,
  // one login at a time per session, bounded by hooks.service_login_timeout.
  // Fails with the login's failure (logged by the exchange), or with
  // "creating client: %w" when the answer's URL makes no client.
  errors::Result<std::pair<std::shared_ptr<client::sdk::CompositeClient>, std::string>>
  ServiceClient();
  // The team client of the first mode that applies: workload token
  // (HXV_TOKEN), service login, a trust-forwarded token (VDK_AUTH_SOCK set
  // and allow_forwarding), else the stored client token. The first one built
  // is kept for the session, except in service-login mode (a new login and
  // client per call) and workload-token mode (rebuilt per call).
  errors::Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(bool allow_forwarding);
  // Builds the workload-token team client (HXV_TOKEN, --team, HXV_ADDR,
  // --workload-role) and keeps it.
  errors::Status setTeamClientForWorkload();
  // A token from the trust-forwarding peer at path, with the current
  // account's URL and team name (the answer's own URL is not used). A
  // usable answer in the token cache saves asking the peer; a fresh answer
  // is cached before it is used. The exchange has hooks.ctf_timeout. Fails
  // with ErrNoEnrolledTeam without an account, with the cache's failure
  // (the peer is then not asked), the peer's, or the caching's.
  struct ForwardedToken {
    std::string token;
    std::string url;
    std::string team;
  };
  errors::Result<ForwardedToken> ctfToken(const ctx::Context& c, std::string_view path);
  // The token cache, opened at the first call; a failure keeps nothing, so
  // the next call tries again.
  errors::Result<localstore::dcache::Cache*> ctfCache(const ctx::Context& c);
  // The account's cached answer while it has kMinTokenLife left (or no
  // expiry); nothing when there is none. An entry that cannot be opened
  // fails: ErrMissingTrustForwardingKey() when the keyring lost its key.
  errors::Result<std::optional<client_trust_forwarding::TrustForwardResponse>> ctfCacheRead(
      const ctx::Context& c, const local::state::TeamState& account);
  // Stores the answer for the account, sealed by the keyring's secret box.
  errors::Status ctfCacheWrite(const ctx::Context& c, const local::state::TeamState& account,
                               const client_trust_forwarding::TrustForwardResponse& resp);

  // Runs fn with the state, its current account and the held state lock,
  // taking the lock first (local::state::LockStateFile, with its waiting
  // line and cap). Fails with the lock's or the state's error, with
  // ErrNoEnrolledTeam when there is no account, else returns fn's result.
  // The lock is released on return.
  using LockedFn = std::function<errors::Status(local::state::State&, const local::state::TeamPtr&,
                                                const filelock::Lock&)>;
  errors::Status withStateLock(const LockedFn& fn);

  // Saves the command's change under the state lock: the file is read
  // afresh and only the change applied (see local/state/locked.h).
  errors::Status SaveChange(const local::state::StateChange& change) override;
  // Whether SaveChange could save now (local::state::CheckUpdatable of the
  // Data directory).
  errors::Status CheckSaveChange() override;

  // Opens url in the browser for the user. When that is refused, prints the
  // failure, the purpose and the URL on standard error so the user can open
  // it by hand; in every case then prints "Waiting on browser...".
  void OpenURL(std::string_view url, std::string_view purpose) override;
  // Enrolment progress: only AA_SAVING prints (its line on standard error).
  void AddAccountUpdateState(local::enroll::AddAccountStatus status) override;
  // The device facts through hooks.device_facts.
  errors::Result<std::string> DeviceFacts(const ctx::Context& c) override;

  // Makes the account with this id the session's current one (in memory)
  // and drops the clients kept for the previous one, so the next client is
  // built from this account's own record and tokens. Fails as State does.
  errors::Status SwitchAccount(std::string_view id);
  // An exit error (code 1) whose message is "error: <err>\n".
  static errors::Error ErrorAndExit(const errors::Error& err);
  // The candidate servers of an ambiguous name: a heading and a closing hint
  // on standard error, the servers (printServer) on standard output, kept
  // together against other tasks' listings.
  void MultipleServersFound(const std::vector<client::sdk::Server>& servers);
  // One server of such a listing (or of `resolve`) on standard output.
  void printServer(const client::sdk::Server& server);

 private:
  errors::Result<local::state::State*> Load(bool with_hints);
  // The current account of the state; ErrNoEnrolledTeam when there is none.
  errors::Result<local::state::TeamPtr> CurrentAccount();
  std::string DataDir() const;
  local::state::StateLockOptions LockOptions() const;

  ctx::Context context_;
  const cli::Context& cc_;

  // The browser login, under the state lock, with the device client.
  errors::Status Login(const std::shared_ptr<client::sdk::CompositeClient>& device,
                       const local::state::TeamPtr& account, const filelock::Lock& held);
  // The device-token refresh under the state lock.
  errors::Status RefreshDeviceToken(const local::state::TeamPtr& account);
  // Other tasks of the command read the current account's credentials while
  // a login or refresh replaces them: they are copied out and in under
  // accountMtx_, a leaf lock held for nothing but the copy.
  local::state::TeamState Snapshot(const local::state::TeamPtr& account);
  void Publish(const local::state::TeamPtr& account, const local::state::TeamState& from);
  errors::Result<std::shared_ptr<client::sdk::CompositeClient>> NewTokenClient(
      std::string token, std::string_view url);

  std::mutex deviceClientMtx_;
  std::shared_ptr<client::sdk::CompositeClient> deviceClient_;
  std::mutex clientMtx_;
  std::shared_ptr<client::sdk::CompositeClient> client_;
  std::shared_ptr<client::sdk::TeamClient> teamClient_;
  std::mutex serviceClientMtx_;
  std::mutex ctfCacheMtx_;
  std::unique_ptr<localstore::dcache::Cache> ctfCache_;
  std::mutex printMtx_;
  std::mutex accountMtx_;

  conc::Once loadStateOnce_;
  std::optional<local::state::State> clientState_;
  errors::Error loadError_;
};

// The after-login kubeconfig upkeep: brings the default kubeconfig up to
// date for account. It never fails the login: each failure is only logged.
void synchronizeKubeconfig(const ctx::Context& c, vdkui& ui, const local::state::State& state,
                           const local::state::TeamState& account);

}  // namespace vdk
