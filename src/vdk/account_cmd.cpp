// The account commands: `login`, `logout`, `use`, `list-teams`, `dash`,
// `unenroll` and `device-info`. Each works on the account state through
// one session context; every write of the state file is the command's own
// change applied under the state lock (vdkui::SaveChange).
#include <unistd.h>

#include "client/sdk/jsonrecord.h"
#include "client/sdk/selectable.h"
#include "duration/duration.h"
#include "errors/syserr.h"
#include "jsonw/jsonw.h"
#include "keyring/keyring.h"
#include "local/enroll/enroll.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "text/text.h"
#include "urlparse/query.h"
#include "utils/url.h"
#include "vdk/app.h"
#include "vdk/commands.h"
#include "vdk/flag/flag.h"
#include "vdk/interaction/activities.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {

using client::sdk::Field;

constexpr apiclient::FieldDesc kTeamInfoFields[] = {
    Field<&teamInfo::Team>("team"),     Field<&teamInfo::URL>("url"),
    Field<&teamInfo::ID>("id"),         Field<&teamInfo::Username>("username"),
    Field<&teamInfo::Status>("status"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(teamInfo, kTeamInfoFields)

namespace {

// The current account of the hinted state; ErrNoEnrolledTeam without one.
errors::Result<local::state::TeamPtr> Current(vdkui& ui) {
  auto st = ui.State();
  if (!st) return errors::Fail(st.error());
  auto t = (*st)->Current();
  if (!t) return errors::Fail(ErrNoEnrolledTeam());
  return t;
}

// Tells the service that this client leaves the team; failures only warn,
// because the local removal stands either way.
void UnenrollFromService(const ctx::Context& c,
                         const errors::Result<std::shared_ptr<client::sdk::TeamClient>>& tc) {
  if (!tc) {
    slog::Default().Warn("Error creating team client", logfields::Error(tc.error()));
    return;
  }
  if (auto st = (*tc)->UnenrollClient(c); !st) {
    slog::Default().Warn("Error while unenrolling the client from the API",
                         logfields::Error(st.error()));
  }
}

}  // namespace

errors::Status LoginFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto account = Current(ui);
  if (!account) return errors::Fail(account.error());
  // A missing or expired session signs in through the browser here.
  if (auto tc = ui.TeamClient(/*allow_forwarding=*/false); !tc) return errors::Fail(tc.error());
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  auto saved = ui.SaveChange([&](local::state::State& st) -> errors::Status {
    if ((*box)->EncryptsTokens()) return st.EncryptTokensForState(c, **box);
    return {};
  });
  if (!saved) return saved;
  if (auto st = ui.State()) synchronizeKubeconfig(c, ui, **st, **account);
  const auto left =
      duration::Round((*account)->ClientTokenExpires.Sub(ui.hooks.now()), std::chrono::minutes(1));
  printer::SafePrintf("Session expires in %s\n", text::FormatDuration(left.count()));
  return {};
}

errors::Status LogoutFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto st = ui.State();
  if (!st) return errors::Fail(st.error());
  auto account = (*st)->Current();
  if (!account) {
    return errors::Fail(errors::New("You are not currently enrolled in any active teams."));
  }
  const std::string id = account->ID;
  if (auto s = ui.SaveChange([&](local::state::State& fresh) -> errors::Status {
        if (auto t = fresh.FindTeamStateByID(id)) {
          t->RawClientToken.clear();
          t->ClientTokenExpires = {};
        }
        return {};
      });
      !s) {
    return s;
  }
  account->RawClientToken.clear();
  account->ClientTokenExpires = {};
  return {};
}

errors::Status UseFn(const ctx::Context& c, cli::Context& cc) {
  if (cc.NArg() != 1) {
    return errors::Fail(errors::New("expected parameter: single enrolled team to set as default"));
  }
  vdkui ui(c, cc);
  return ui.UseTeam(cc.Arg(0));
}

errors::Status ListTeamsFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto current = Current(ui);
  if (!current) return errors::Fail(current.error());
  if (cc.NArg() > 0) {
    return errors::Fail(errors::Errorf("'%s' does not take arguments", "list-teams"));
  }
  auto selector = flag::ParseSelector(cc);
  if (!selector) return errors::Fail(selector.error());
  if (auto s = client::sdk::SelectorBestEffortValidate(*selector, teamInfo::Descriptor(), {}); !s) {
    return s;
  }
  auto st = ui.State();
  if (!st) return errors::Fail(st.error());
  const timestamp::Time now = ui.hooks.now();
  std::vector<std::shared_ptr<teamInfo>> rows;
  for (const auto& t : (*st)->Teams) {
    auto row = std::make_shared<teamInfo>();
    row->Team = t->Name;
    row->URL = t->URL;
    row->ID = t->ID;
    row->Username = t->User;
    row->Status = local::state::SessionStatusText(*t, now);
    if (t == *current) row->Status = "(default) " + row->Status;
    row->Selectable.SetRef(row.get());
    if (selector->Matches(row->Selectable)) rows.push_back(std::move(row));
  }
  return printer::Printer::New(&cc, {"username", "team", "url", "id", "status"})
      .WithNoOutputErrorMessage("no teams found")
      .Print(rows);
}

errors::Status DashFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto url = ui.CurrentTeamURL();
  if (!url) return errors::Fail(url.error());
  auto team = ui.CurrentTeamName();
  if (!team) return errors::Fail(team.error());
  auto u = utils::CreateSafeURL(*url);
  if (!u) return errors::Fail(u.error());
  u->Path = urlparse::PathEscape("/t/" + *team);
  ui.OpenURL(u->String(), "visit the dashboard");
  return {};
}

errors::Status UnenrollFn(const ctx::Context& c, cli::Context& cc) {
  if (cc.NArg() > 0) return errors::Fail(errors::New("no additional arguments expected"));
  vdkui ui(c, cc);
  auto current = Current(ui);
  if (!current) return errors::Fail(current.error());
  const bool yes = cc.Bool("yes");

  if (!cc.Bool("all")) {
    auto tc = ui.TeamClient(/*allow_forwarding=*/false);
    const local::state::TeamState removed = **current;
    if (auto s = local::enroll::RemoveByID(c, ui, removed.ID, yes); !s) return s;
    UnenrollFromService(c, tc);
    printer::SafePrintf("Unenrolled Device: user=%+q team=%+q instance=%+q\n", removed.User,
                        removed.Name, removed.URL);
    return {};
  }

  if (!yes) {
    auto q = interaction::User()->ConfirmWithWarning(
        c, "This will remove all local client enrollments, and can not be undone. Continue?");
    if (auto s = local::enroll::AwaitConfirmation(c, q, "unenrollment"); !s) return s;
  }
  auto st = ui.State();
  if (!st) return errors::Fail(st.error());
  const std::vector<local::state::TeamPtr> accounts = (*st)->Teams;
  for (const auto& account : accounts) {
    // Each account's client is built from its own record and tokens.
    if (auto s = ui.SwitchAccount(account->ID); !s) return s;
    UnenrollFromService(c, ui.TeamClient(/*allow_forwarding=*/false));
  }
  if (auto s = ui.SaveChange(local::state::RemoveAllAccounts()); !s) return s;
  (*st)->RemoveAllTeams();
  (void)terminal::Stderr().Write("Unenrolled all accounts from this client.\n");
  return {};
}

errors::Status DeviceInfoFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto facts = ui.DeviceFacts(c);
  if (!facts) return errors::Fail(facts.error());
  jsonw::Options opts = jsonw::Indented("", "  ");
  opts.escape_html = false;  // re-indented only, as the document was made
  jsonw::Writer w(opts);
  w.Raw(*facts);
  auto out = w.Finish();
  if (!out) return errors::Fail(out.error());
  // JSON is printed as it is: escaping would change the document.
  *out += '\n';
  if (auto r = sysfd::WriteAll(STDOUT_FILENO, *out); r.err != 0) {
    return errors::Fail(errors::SyscallErrno("write", r.err));
  }
  return {};
}

}  // namespace vdk
