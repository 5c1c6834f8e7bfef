/*
 * Lists SaaS applications and accounts, and reveals, rotates or updates an account's password. The
 * three password commands go through saasAccountHelper, which checks the selectors, makes the team
 * client, resolves application and account into a SaaSTarget and then calls the command's own
 * function. That function obtains an access method for its privilege, with the conditions settled,
 * before it asks the service to act on the password. The two listing commands bypass this path and
 * turn the service's answers straight into rows for the printer.
 */
#include "vdk/saas_accounts.h"

#include <algorithm>

#include "client/sdk/jsonrecord.h"
#include "text/sprintf.h"
#include "vdk/interaction/activities.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {

using client::sdk::Field;

// Ties members to their output names. The column list in saasRevealFn uses the same names, so the
// two have to be kept in step when one is renamed.
constexpr apiclient::FieldDesc kSaasServiceAccountFields[] = {
    Field<&saasServiceAccount::ID>("id"),
    Field<&saasServiceAccount::Account>("account"),
    Field<&saasServiceAccount::AppName>("app_name"),
    Field<&saasServiceAccount::AvailabilityStatus>("availability_status"),
    Field<&saasServiceAccount::Password>("password"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(saasServiceAccount, kSaasServiceAccountFields)

constexpr apiclient::FieldDesc kSaasAppFields[] = {
    Field<&saasApp::ID>("id"),
    Field<&saasApp::AppName>("app_name"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(saasApp, kSaasAppFields)

constexpr apiclient::FieldDesc kSaasAccountSummaryFields[] = {
    Field<&saasAccountSummary::ID>("id"),
    Field<&saasAccountSummary::Name>("name"),
    Field<&saasAccountSummary::Username>("username"),
    Field<&saasAccountSummary::AvailabilityStatus>("availability_status"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(saasAccountSummary, kSaasAccountSummaryFields)

int countNonEmpty(const std::vector<std::string>& texts) {
  // count_if returns the iterator's difference type, hence the cast. The texts "", "7", "" give 1.
  return static_cast<int>(
      std::ranges::count_if(texts, [](const std::string& s) { return !s.empty(); }));
}

// Catches an answer that succeeded but carries an empty id, before that id goes into another
// request. With "app instance" and crm the message reads: the service gave no app instance id for
// "crm".
errors::Status requireAnswerID(const std::string& id, std::string_view what,
                               const std::string& name) {
  if (id.empty())
    return errors::Fail(errors::Errorf("the service gave no %s id for %q", what, name));
  return {};
}

namespace {

// --app-name or --app-instance-id, exactly one.
errors::Status CheckAppSelectors(const cli::Context& cc, const std::string& name) {
  // Empty stands for absent, so a flag given with an empty value counts as not given.
  const std::string app = cc.String("app-name");
  const std::string id = cc.String("app-instance-id");
  if (app.empty() && id.empty()) {
    return errors::Failf("%s requires either --app-name or --app-instance-id", name);
  }
  if (!app.empty() && !id.empty()) {
    return errors::Failf("--app-name and --app-instance-id are mutually exclusive");
  }
  // Exactly one selector is non-empty here. resolveSaaSAppAndAccount relies on that, since it
  // looks at the id alone to choose between the two lookups.
  return {};
}

// The access method granting privilege on the target's account, its
// conditions settled. upper names the privilege in the no-method text.
errors::Result<apiclient::UserAccessMethod> AccessMethod(
    const ctx::Context& c, const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
    const SaaSTarget& t, std::string_view privilege, std::string_view upper) {
  const std::string& user = t.Account.GetAccount().GetUsername();
  auto methods = tc.ListSaaSAccountUserAccessMethods(c, t.AppID, t.AccountID, privilege);
  if (!methods) {
    return errors::Fail(errors::Errorf("failed to list access methods for account %q in app %q: %w",
                                       user, t.AppName, methods.error()));
  }
  // An empty list is a successful answer, so it needs an error of its own; the check also makes
  // element 0 below valid.
  if (methods->empty()) {
    return errors::Fail(errors::Errorf("no access method found with %s privilege", upper));
  }
  apiclient::UserAccessMethod chosen = (*methods)[0];
  // A single method is taken without asking; the user chooses only between two or more.
  if (methods->size() > 1) {
    auto picked = uam.SelectUserAccessMethodWithTimeoutForGeneratedRecords(*methods, t.AppName);
    // Folds two ways of ending without a choice into one error: the selection failed, or it
    // succeeded with no value, which becomes ErrNoResult. A nil err therefore means that both the
    // result and the optional inside it are filled, and **picked below relies on that.
    errors::Error err = !picked                ? picked.error()
                        : !picked->has_value() ? interaction::ErrNoResult()
                                               : errors::Error();
    if (!err.IsNil()) {
      return errors::Fail(errors::Errorf(
          "failed to select access method for account %q in app %q: %w", user, t.AppName, err));
    }
    chosen = std::move(**picked);
  }
  // The conditions come after the choice, so that only those of the chosen method have to be met.
  local::browserlauncher::DefaultBrowserLauncher launcher;
  if (auto s =
          uam.CheckUserAccessMethodConditionalsForGeneratedRecords(chosen, t.AppName, launcher, {});
      !s) {
    return errors::Fail(errors::Errorf("access conditions not met: %w", s.error()));
  }
  return chosen;
}

std::string StatusText(const apiclient::ServiceAccountEndUser& a) {
  return a.GetAccount().GetAvailabilityStatus().Value();
}

}  // namespace

// Gives a target whose two ids are both non-empty. An id from the caller is kept as given, while a
// name is looked up and its id taken from the answer. The application has to come first, because
// the account lookup needs its id.
errors::Result<SaaSTarget> resolveSaaSAppAndAccount(
    const ctx::Context& c, const client::sdk::TeamClient& tc, const std::string& app_name,
    const std::string& app_id, const std::string& account_name, const std::string& username,
    const std::string& account_id) {
  SaaSTarget t;
  auto app =
      app_id.empty() ? tc.GetSaaSApplication(c, app_name) : tc.GetSaaSApplicationByID(c, app_id);
  if (!app) return errors::Fail(app.error());
  // Taken from the answer and not from app_name, which is empty when the application was selected
  // by id.
  t.AppName = app->GetAppInstanceName();
  t.AppID = app_id.empty() ? app->GetAppInstanceId() : app_id;
  // Can fail only after a lookup by name, since a given app_id is non-empty on this path.
  if (auto s = requireAnswerID(t.AppID, "app instance", app_name); !s)
    return errors::Fail(s.error());
  // When account_id is empty, both name and username are passed on; through saasAccountHelper
  // exactly one of them is set.
  auto account = account_id.empty() ? tc.GetSaaSAccount(c, t.AppID, account_name, username)
                                    : tc.GetSaaSAccountByID(c, t.AppID, account_id);
  if (!account) return errors::Fail(account.error());
  t.Account = std::move(*account);
  // account has been moved from by now, so the id must be read from t.Account.
  t.AccountID = account_id.empty() ? t.Account.GetAccount().GetId() : account_id;
  // The message quotes the selector that was used: the account name if there is one, else the
  // username.
  if (auto s =
          requireAnswerID(t.AccountID, "account", account_name.empty() ? username : account_name);
      !s) {
    return errors::Fail(s.error());
  }
  return t;
}

// Shared front of reveal, rotate and update; name is the command word put into the messages. The
// selector checks come before the team client is made, so a wrong combination is reported without
// asking the service.
errors::Status saasAccountHelper(const ctx::Context& c, cli::Context& cc, const std::string& name,
                                 const SaasAccountFn& fn) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Failf("%s does not take arguments", name);
  if (auto s = CheckAppSelectors(cc, name); !s) return s;
  const std::string account_name = cc.String("account-name");
  const std::string account_id = cc.String("account-id");
  const std::string username = cc.String("user-name");
  // None and several get different messages, and past both checks exactly one selector is set. For
  // example, --account-name with --user-name counts 2 and is refused as mutually exclusive.
  const int selectors = countNonEmpty({account_name, account_id, username});
  if (selectors == 0) {
    return errors::Failf("%s requires one of --account-name, --account-id, or --user-name", name);
  }
  if (selectors > 1) {
    return errors::Failf("--account-name, --account-id, and --user-name are mutually exclusive");
  }
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  auto t = resolveSaaSAppAndAccount(c, **tc, cc.String("app-name"), cc.String("app-instance-id"),
                                    account_name, username, account_id);
  if (!t) return errors::Fail(t.error());
  auto uam = local::uamutil::NewUAMUtils(c, *tc);
  // The client and the access method helper are owned by this function, so fn must not keep
  // references to them after it returns.
  return fn(c, cc, **tc, *uam, *t);
}

errors::Status saasRevealFn(const ctx::Context& c, cli::Context& cc,
                            const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                            const SaaSTarget& t) {
  auto m = AccessMethod(c, tc, uam, t, client::sdk::kPrivilegeRevealPassword, "REVEAL_PASSWORD");
  if (!m) return errors::Fail(m.error());
  const std::string& user = t.Account.GetAccount().GetUsername();
  auto password = tc.RevealSaaSAccountSecret(c, t.AppID, t.AccountID, *m);
  if (!password) {
    return errors::Failf("failed to reveal password for account %q in app %q: %w", user, t.AppName,
                         password.error());
  }
  // The status after the reveal, when the account can be read again.
  apiclient::ServiceAccountEndUser account = t.Account;
  // A failed second read is passed over and the account from the resolving step is shown instead.
  // Returning an error here would lose the password that was just revealed.
  if (auto fresh = tc.GetSaaSAccountByID(c, t.AppID, t.AccountID)) account = std::move(*fresh);
  // The values are placed by position, so they have to follow the member order of
  // saasServiceAccount.
  std::vector<saasServiceAccount> rows{{account.GetAccount().GetId(),
                                        account.GetAccount().GetUsername(), t.AppName,
                                        StatusText(account), std::move(*password)}};
  return printer::Printer::New(&cc,
                               {"account", "app_name", "availability_status", "id", "password"})
      .Print(rows);
}

// The cli::Context is unnamed because rotation reads no flags of its own; the parameter is there
// to fit SaasAccountFn.
errors::Status saasRotateFn(const ctx::Context& c, cli::Context&, const client::sdk::TeamClient& tc,
                            local::uamutil::UAMUtils& uam, const SaaSTarget& t) {
  auto m = AccessMethod(c, tc, uam, t, client::sdk::kPrivilegeRotatePassword, "ROTATE_PASSWORD");
  if (!m) return errors::Fail(m.error());
  const std::string& user = t.Account.GetAccount().GetUsername();
  if (auto s = tc.RotateSaaSAccountPassword(c, t.AppID, t.AccountID, *m); !s) {
    return errors::Failf("failed to rotate password for account %q in app %q: %w", user, t.AppName,
                         s.error());
  }
  // Reached only when the service call succeeded. The text speaks of a start, not of a finished
  // rotation, and no new password is shown.
  printer::SafePrintf("Password rotation initiated for account %+q in app %+q\n", user, t.AppName);
  return {};
}

errors::Status saasUpdateFn(const ctx::Context& c, cli::Context& cc,
                            const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                            const SaaSTarget& t) {
  const std::string password = cc.String("new-password");
  // Checked before an access method is sought, so a missing password does not first lead the user
  // through a selection or access conditions. The target is already resolved by then, as the
  // helper calls this function last.
  if (password.empty()) return errors::Failf("update requires --new-password");
  auto m = AccessMethod(c, tc, uam, t, client::sdk::kPrivilegeUpdatePassword, "UPDATE_PASSWORD");
  if (!m) return errors::Fail(m.error());
  const std::string& user = t.Account.GetAccount().GetUsername();
  // The texts written here name the account and the application but leave out the new password.
  if (auto s = tc.UpdateSaaSAccountPassword(c, t.AppID, t.AccountID, password, *m); !s) {
    return errors::Failf("failed to update password for account %q in app %q: %w", user, t.AppName,
                         s.error());
  }
  printer::SafePrintf("Password updated for account %+q in app %+q\n", user, t.AppName);
  return {};
}

// The word passed here becomes the subject of the helper's messages, as in "reveal does not take
// arguments".
errors::Status SaasRevealCmd(const ctx::Context& c, cli::Context& cc) {
  return saasAccountHelper(c, cc, "reveal", saasRevealFn);
}
errors::Status SaasRotateCmd(const ctx::Context& c, cli::Context& cc) {
  return saasAccountHelper(c, cc, "rotate", saasRotateFn);
}
errors::Status SaasUpdateCmd(const ctx::Context& c, cli::Context& cc) {
  return saasAccountHelper(c, cc, "update", saasUpdateFn);
}

errors::Status SaasListAppsCmd(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Failf("list-apps does not take arguments");
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  auto apps = (*tc)->ListSaaSApplications(c);
  if (!apps) return errors::Fail(apps.error());
  // With no applications the rows stay empty and are still printed; that is not an error.
  std::vector<saasApp> rows;
  for (const auto& a : *apps) rows.push_back({a.GetAppInstanceId(), a.GetAppInstanceName()});
  return printer::Printer::New(&cc, {"app_name", "id"}).Print(rows);
}

errors::Status SaasListAccountsCmd(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Failf("list-accounts does not take arguments");
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  // Comes after the client is made, unlike in saasAccountHelper, so a failure to get a client is
  // reported ahead of a wrong selector.
  if (auto s = CheckAppSelectors(cc, "list-accounts"); !s) return s;
  const std::string name = cc.String("app-name");
  std::string id = cc.String("app-instance-id");
  // An id from the command line goes straight to the listing. A name costs one lookup first, and
  // its answer has to carry an id.
  if (id.empty()) {
    auto app = (*tc)->GetSaaSApplication(c, name);
    if (!app) return errors::Fail(app.error());
    id = app->GetAppInstanceId();
    if (auto s = requireAnswerID(id, "app instance", name); !s) return s;
  }
  auto accounts = (*tc)->ListSaaSAccounts(c, id);
  // Names the application by its id, because no name is known when --app-instance-id was used.
  if (!accounts)
    return errors::Failf("failed to list accounts for app %q: %w", id, accounts.error());
  std::vector<saasAccountSummary> rows;
  for (const auto& a : *accounts) {
    const auto& acct = a.GetAccount();
    // StatusText takes the outer record a and not acct, since it steps down through GetAccount
    // itself.
    rows.push_back({acct.GetId(), acct.GetName(), acct.GetUsername(), StatusText(a)});
  }
  return printer::Printer::New(&cc, {"name", "username", "availability_status", "id"}).Print(rows);
}

}  // namespace vdk
