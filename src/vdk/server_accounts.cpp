/*
 * Runs the list and reveal subcommands for a server's vaulted accounts. Both enter through
 * serverAccountsHelper, which checks the flags, opens the team client and lends it to the
 * subcommand's function. A reveal narrows the methods to one, settles its access conditions and
 * then asks for the password, in that order. A listing folds the methods into rows by account.
 * Both rely on serverAccountID, which names the account to reveal and forms part of the key that
 * merges rows.
 */
#include "vdk/server_accounts.h"

#include <unistd.h>

#include <map>

#include "client/sdk/access_requests.h"
#include "client/sdk/jsonrecord.h"
#include "client/sdk/server_accounts.h"
#include "errors/syserr.h"
#include "sysfd/sysfd.h"
#include "terminal/terminal.h"
#include "text/sprintf.h"
#include "vdk/printer/printer.h"
#include "vdk/vdkui.h"

namespace vdk {

using client::sdk::Field;

constexpr apiclient::FieldDesc kServerAccountFields[] = {
    Field<&serverAccount::Id>("id"),
    Field<&serverAccount::Account>("account"),
    Field<&serverAccount::Server>("server"),
    Field<&serverAccount::Status>("status"),
    Field<&serverAccount::Password>("password"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(serverAccount, kServerAccountFields)

constexpr apiclient::FieldDesc kServerAccountListingFields[] = {
    Field<&serverAccountListing::Id>("id"),
    Field<&serverAccountListing::Account>("account"),
    Field<&serverAccountListing::Server>("server"),
    Field<&serverAccountListing::Status>("status"),
    Field<&serverAccountListing::CanReveal>("can_reveal"),
};
// A listing row has no password field at all; can_reveal takes its place.
VDK_RECORD_DESCRIPTOR_IN_ORDER(serverAccountListing, kServerAccountListingFields)

namespace {

// The privilege a reveal needs, as the messages name it.
constexpr char kRevealPassword[] = "reveal_password";
// The action an access request filed for a reveal asks for.
constexpr char kRevealCredentials[] = "reveal_credentials";

}  // namespace

std::string serverAccountID(const apiclient::UserAccessMethod& m) {
  // Either level may be missing, so both are tested before the ID is read. Reveal refuses an empty
  // result, while the listing still shows such a method.
  if (!m.Details || !m.Details->UserAccessMethodServerDetails) return "";
  return m.Details->UserAccessMethodServerDetails->GetIdentityId();
}

errors::Status printPasswordOnly(cli::Context& cc, const std::string& password) {
  if (terminal::IsTerminal(STDOUT_FILENO)) {
    printer::Printer::New(&cc, {}).Println(password);
    return {};
  }
  // Scripts get the stored bytes: no escaping, no line end.
  if (auto w = sysfd::WriteAll(STDOUT_FILENO, password); w.err != 0) {
    return errors::Failf("failed to write password to output: %w",
                         errors::SyscallErrno("write", w.err));
  }
  return {};
}

errors::Status serverAccountsHelper(const ctx::Context& c, cli::Context& cc,
                                    const std::string& name, const ServerAccountsFn& fn) {
  // The name does double duty: it appears in messages, and being exactly "reveal" switches on the
  // account and password-only checks.
  const bool reveal = name == "reveal";
  if (!cc.Args().empty()) return errors::Failf("%s does not take arguments", name);
  const std::string server = cc.String("server");
  if (server.empty()) return errors::Failf("%s requires --%s", name, "server");
  const std::string account = reveal ? cc.String("account-name") : "";
  if (reveal && account.empty()) return errors::Failf("%s requires --%s", name, "account-name");
  if (reveal && cc.Bool("password-only") &&
      (!cc.String("output").empty() || !cc.String("columns").empty())) {
    return errors::Failf("--%s cannot be combined with --%s or --%s", "password-only", "output",
                         "columns");
  }
  vdkui ui(c, cc);
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  // Owned here and only lent to fn, which must not keep the reference after it returns.
  auto uam = local::uamutil::NewUAMUtils(c, *tc);
  return fn(c, cc, **tc, *uam, server, account);
}

errors::Status serverAccountsRevealFn(const ctx::Context& c, cli::Context& cc,
                                      const client::sdk::TeamClient& tc,
                                      local::uamutil::UAMUtils& uam, const std::string& server,
                                      const std::string& account) {
  auto found = tc.ListRevealableServerAccountUserAccessMethods(c, server, account);
  if (!found) {
    return errors::Failf("failed to find account %q on server %q: %w", account, server,
                         found.error());
  }
  // Refers into found, which must stay whole until the end. From here on messages give the
  // resolved host name, not the text typed for --server.
  const std::string& host = found->Server.Hostname;
  if (found->Methods.empty()) {
    return errors::Failf("no access method found with %s privilege for account %q on server %q",
                         kRevealPassword, account, host);
  }
  // The empty case has left above, so a first element exists. When it is the only one, it is used
  // without a question.
  apiclient::UserAccessMethod method = found->Methods[0];
  if (found->Methods.size() > 1) {
    auto picked = uam.SelectUserAccessMethodWithTimeoutForGeneratedRecords(found->Methods, host);
    if (!picked) {
      return errors::Failf("failed to select access method for account %q on server %q: %w",
                           account, host, picked.error());
    }
    // A result without a value means nothing was chosen, as opposed to the selection failing. The
    // double star below strips both the result and the optional.
    if (!picked->has_value()) {
      return errors::Failf("no access method selected for account %q on server %q", account, host);
    }
    method = std::move(**picked);
  }
  const std::string id = serverAccountID(method);
  // Checked before the conditions are settled, so that nobody goes through them for a method the
  // reveal call could not name.
  if (id.empty()) {
    return errors::Failf("access method for account %q on server %q has no account ID", account,
                         host);
  }
  local::browserlauncher::DefaultBrowserLauncher launcher;
  // Must succeed before the reveal request. It passes kRevealCredentials as the action;
  // kRevealPassword serves only the message above.
  if (auto s = uam.CheckUserAccessMethodConditionalsForGeneratedRecords(
          method, host, launcher, {client::sdk::WithServerAccountAction(kRevealCredentials)});
      !s) {
    return errors::Failf("access conditions not met: %w", s.error());
  }
  auto password = tc.RevealServerAccountSecret(c, id, &method);
  if (!password) {
    return errors::Failf("failed to reveal password for account %q on server %q: %w", account, host,
                         password.error());
  }
  if (cc.Bool("password-only")) return printPasswordOnly(cc, *password);
  // The braces fill serverAccount in declared order: Id, Account, Server, Status, Password. All
  // five are strings, so a swapped pair would compile and could show the password under another
  // column. The display order is set separately by the column list below.
  std::vector<serverAccount> rows{
      {id, method.Identity, host, method.ResourceStatus, std::move(*password)}};
  return printer::Printer::New(&cc, {"password", "account", "server", "status", "id"}).Print(rows);
}

errors::Status serverAccountsListFn(const ctx::Context& c, cli::Context& cc,
                                    const client::sdk::TeamClient& tc, local::uamutil::UAMUtils&,
                                    const std::string& server, const std::string&) {
  auto found = tc.ListServerAccountUserAccessMethods(c, server, "");
  if (!found)
    return errors::Failf("failed to list accounts on server %q: %w", server, found.error());
  const std::string& host = found->Server.Hostname;
  // One row per account: several methods to one account merge, and the row
  // may reveal when any of them may.
  std::vector<serverAccountListing> rows;
  // Holds positions and not pointers, since rows may move its elements as it grows.
  std::map<std::string, size_t> row_of;
  for (const auto& m : found->Methods) {
    const bool can = client::sdk::HasRevealPasswordPrivilege(m);
    const std::string id = serverAccountID(m);
    std::string key = m.Identity;
    // The zero byte marks where the identity ends: without it, "ab" with ID "c" and "a" with ID
    // "bc" would share the key "abc" and merge.
    key += '\0';
    key += id;
    if (auto it = row_of.find(key); it != row_of.end()) {
      // Only CanReveal is merged; the status stays that of the first method. Two methods with
      // false and then true give one row with true.
      rows[it->second].CanReveal = rows[it->second].CanReveal || can;
      continue;
    }
    // The size before the push is the new row's index, 0 for the first. Swapping these two steps
    // would store an index one too high.
    row_of.emplace(std::move(key), rows.size());
    rows.push_back({id, m.Identity, host, m.ResourceStatus, can});
  }
  return printer::Printer::New(&cc, {"account", "server", "status", "can_reveal", "id"})
      .WithNoOutputErrorMessage(
          text::Sprintf("no vaulted server accounts found on server %q", host))
      .Print(rows);
}

errors::Status ServerAccountsRevealCmd(const ctx::Context& c, cli::Context& cc) {
  return serverAccountsHelper(c, cc, "reveal", serverAccountsRevealFn);
}
errors::Status ServerAccountsListCmd(const ctx::Context& c, cli::Context& cc) {
  return serverAccountsHelper(c, cc, "list", serverAccountsListFn);
}

}  // namespace vdk
