// The `saas` commands: listing the SaaS application instances a user may
// reach and their service accounts, and revealing, rotating or setting one
// account's password. The password commands check their flags before the
// team client is asked for, resolve the instance and the account (several
// matches fail with the ids to choose from, never a prompt), take the
// access method that grants the privilege and settle its conditions, and
// only then act.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/vault_accounts.h"
#include "cli/cli.h"
#include "client/sdk/team_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/uamutil/uamutil.h"
#include "vdk/action.h"

namespace vdk {

// The printed rows; JSON keys in field order.
struct saasServiceAccount {
  std::string ID, Account, AppName, AvailabilityStatus, Password;
  static const apiclient::RecordDesc& Descriptor();
};
struct saasApp {
  std::string ID, AppName;
  static const apiclient::RecordDesc& Descriptor();
};
struct saasAccountSummary {
  std::string ID, Name, Username, AvailabilityStatus;
  static const apiclient::RecordDesc& Descriptor();
};

// An id read from an answer goes into request paths, where an empty one
// would address another operation altogether: fails "the service gave no
// %s id for %q" (what, name) when id is empty.
errors::Status requireAnswerID(const std::string& id, std::string_view what,
                               const std::string& name);

// How many of the texts are not empty.
int countNonEmpty(const std::vector<std::string>& texts);

// The instance and account a password command works on.
struct SaaSTarget {
  std::string AppName, AppID, AccountID;
  apiclient::ServiceAccountEndUser Account;
};
// By instance id or name, then by account id, or name or user name. An id
// given is kept; one taken from an answer must not be empty ("the service
// gave no %s id for %q"). Lookup errors come back unchanged.
errors::Result<SaaSTarget> resolveSaaSAppAndAccount(
    const ctx::Context& c, const client::sdk::TeamClient& tc, const std::string& app_name,
    const std::string& app_id, const std::string& account_name, const std::string& username,
    const std::string& account_id);

using SaasAccountFn =
    std::function<errors::Status(const ctx::Context&, cli::Context&, const client::sdk::TeamClient&,
                                 local::uamutil::UAMUtils&, const SaaSTarget&)>;

// The common start of reveal, rotate and update (name is the subcommand's).
errors::Status saasAccountHelper(const ctx::Context& c, cli::Context& cc, const std::string& name,
                                 const SaasAccountFn& fn);

errors::Status saasRevealFn(const ctx::Context& c, cli::Context& cc,
                            const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                            const SaaSTarget& t);
errors::Status saasRotateFn(const ctx::Context& c, cli::Context& cc,
                            const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                            const SaaSTarget& t);
errors::Status saasUpdateFn(const ctx::Context& c, cli::Context& cc,
                            const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                            const SaaSTarget& t);

// The command bodies of the table.
errors::Status SaasRevealCmd(const ctx::Context& c, cli::Context& cc);
errors::Status SaasRotateCmd(const ctx::Context& c, cli::Context& cc);
errors::Status SaasUpdateCmd(const ctx::Context& c, cli::Context& cc);
errors::Status SaasListAppsCmd(const ctx::Context& c, cli::Context& cc);
errors::Status SaasListAccountsCmd(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
