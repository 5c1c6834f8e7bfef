/*
 * Loads a command's account state at most once and routes the session's account work through that
 * one object. State and StateIgnoreOptions both end in Load; the current account, its name and
 * URL, the team list and the locked helper build on State. In workload-token mode State refuses,
 * and the name and URL come from the command line and environment instead. The object in memory
 * and the file on disk are changed separately, so UseTeam does both, while SwitchAccount touches
 * memory only and drops the clients built for the previous account.
 */
#include "vdk/vdkui.h"

#include <unistd.h>

#include <utility>

#include "appdir/appdir.h"
#include "local/browserlauncher/browserlauncher.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "utils/url.h"
#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/printer/printer.h"

namespace vdk {

const errors::Error& ErrNotWithHXVToken() {
  static const errors::Error e =
      errors::New("this feature is not available when using HXV token authentication");
  return e;
}

vdkui::vdkui(ctx::Context c, const cli::Context& cc)
    : HXVTokenAuth(utils::IsNHIFlow()), context_(std::move(c)), cc_(cc) {}

std::string vdkui::DataDir() const { return appdir::FromContext(context_).Data; }

local::state::StateLockOptions vdkui::LockOptions() const {
  local::state::StateLockOptions o = hooks.lock;
  o.dir = DataDir();
  return o;
}

// The cause goes in as message text only, so errors::Is on the result cannot find it; a caller
// that must tell causes apart has to look before wrapping.
errors::Error vdkui::ErrorAndExit(const errors::Error& err) {
  return cli::Exit(text::Sprintf("error: %s\n", err.Message()), 1);
}

errors::Result<local::state::State*> vdkui::Load(bool with_hints) {
  // The results go into members because the body runs for the first caller only; later callers
  // skip it and read whichever of the two was set.
  loadStateOnce_.Do([&] {
    std::string instance, team;
    if (with_hints) {
      instance = cc_.String("instance");
      team = cc_.String("team");
    }
    auto [st, err] = local::state::NewWithPreferredTeamHints(context_, DataDir(), instance, team);
    if (err) {
      loadError_ = ErrorAndExit(err);
    } else if (!st) {
      // A load with neither a state nor an error is turned into a failure, so that the dereference
      // at the end never meets an empty optional.
      loadError_ = ErrorAndExit(errors::New("no account state"));
    } else {
      clientState_ = std::move(*st);
    }
  });
  if (loadError_) return errors::Fail(loadError_);
  // The pointer leads into the session's own member, so it is good only while this vdkui lives.
  return &*clientState_;
}

errors::Result<local::state::State*> vdkui::State() {
  // Checked before Load, so a refused call neither reads the state file nor uses up the single
  // load.
  if (HXVTokenAuth) return errors::Fail(ErrNotWithHXVToken());
  return Load(/*with_hints=*/true);
}

errors::Result<local::state::State*> vdkui::StateIgnoreOptions() {
  return Load(/*with_hints=*/false);
}

errors::Result<local::state::TeamPtr> vdkui::CurrentAccount() {
  auto st = State();
  if (!st) return errors::Fail(st.error());
  auto t = (*st)->Current();
  if (!t) return errors::Fail(ErrNoEnrolledTeam());
  return t;
}

errors::Result<std::string> vdkui::CurrentTeamName() {
  if (HXVTokenAuth) {
    if (!cc_.IsSet("team")) return errors::Fail(ErrNoTeamNameSpecified());
    std::string team = cc_.String("team");
    if (team.empty()) return errors::Fail(ErrTeamNameEmpty());
    return team;
  }
  auto t = CurrentAccount();
  if (!t) return errors::Fail(t.error());
  return (*t)->Name;
}

errors::Result<std::string> vdkui::CurrentTeamURL() {
  if (HXVTokenAuth) {
    auto u = utils::GetHXVAddr();
    if (!u) return errors::Fail(u.error());
    return u->String();
  }
  auto t = CurrentAccount();
  if (!t) return errors::Fail(t.error());
  return (*t)->URL;
}

errors::Result<local::state::TeamPtr> vdkui::findTeam(std::string_view name,
                                                      std::string_view instance) {
  auto st = StateIgnoreOptions();
  if (!st) return errors::Fail(st.error());
  return (*st)->Find(name, instance);
}

errors::Status vdkui::UseTeam(std::string_view name) {
  // If nothing is loaded yet, findTeam makes the one load run without hints, and the State call
  // below then returns that same object. In workload-token mode that call refuses, so nothing is
  // changed or saved.
  auto found = findTeam(name, cc_.String("instance"));
  if (!found) return errors::Fail(found.error());
  // Both empty and no account at all: as a search that found nothing.
  if (!*found) {
    return errors::Fail(errors::Errorf("unable to find matching team for '%s'", name));
  }
  auto st = State();
  if (!st) return errors::Fail(st.error());
  (*st)->SetDefaultTeam((*found)->ID);
  return SaveChange(local::state::SetDefaultAccount((*found)->ID));
}

errors::Result<std::vector<std::string>> vdkui::ListTeamNames() {
  auto st = State();
  if (!st) return errors::Fail(st.error());
  std::vector<std::string> names;
  for (const auto& t : (*st)->Teams) names.push_back(t->Name);
  return names;
}

errors::Status vdkui::withStateLock(const LockedFn& fn) {
  // The lock comes before State so that a first load reads the file while it is held. A state
  // loaded earlier is handed to fn as it stands, not read again.
  auto lock = local::state::LockStateFile(context_, LockOptions());
  if (!lock) return errors::Fail(lock.error());
  auto st = State();
  if (!st) return errors::Fail(st.error());
  auto t = (*st)->Current();
  if (!t) return errors::Fail(ErrNoEnrolledTeam());
  return fn(**st, t, *lock);
}

errors::Status vdkui::SaveChange(const local::state::StateChange& change) {
  auto saved = local::state::UpdateStateFile(context_, change, LockOptions());
  if (!saved) return errors::Fail(saved.error());
  return {};
}

errors::Status vdkui::CheckSaveChange() { return local::state::CheckUpdatable(DataDir()); }

void vdkui::OpenURL(std::string_view url, std::string_view purpose) {
  const local::browserlauncher::DefaultBrowserLauncher launcher;
  // A refused launch is not reported to the caller: the flow goes on waiting, since the user can
  // still open the page by hand.
  if (auto st = launcher.OpenURL(url); !st) {
    // The URL and the reason come from the service and the system.
    (void)terminal::Stderr().Printf(
        "Failed to open default browser: %s\n\nPlease open this URL in your browser to %s:\n\n    "
        "%s\n\n",
        st.error().Message(), purpose, url);
  }
  (void)terminal::Stderr().Write(kWaitingOnBrowser);
}

errors::Result<std::string> vdkui::DeviceFacts(const ctx::Context& c) {
  return hooks.device_facts(c);
}

errors::Status vdkui::SwitchAccount(std::string_view id) {
  auto st = State();
  if (!st) return errors::Fail(st.error());
  (*st)->SetCurrent(id);
  {
    // The inner block releases this lock before the next one is taken, which keeps the rule that
    // no two are held at once.
    std::lock_guard lock(deviceClientMtx_);
    deviceClient_.reset();
  }
  std::lock_guard lock(clientMtx_);
  // Only the session's references are dropped; a task that already holds one of these clients
  // keeps it alive and goes on using the previous account.
  client_.reset();
  teamClient_.reset();
  return {};
}

void vdkui::AddAccountUpdateState(local::enroll::AddAccountStatus status) {
  if (status == local::enroll::AddAccountStatus::AA_SAVING)
    (void)terminal::Stderr().Write(kBrowserEnrollmentCompleted);
}

}  // namespace vdk
