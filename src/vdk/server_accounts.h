// The `server-accounts` commands: the vaulted local accounts of one server,
// whether each one's password may be revealed, and the reveal of one. The
// server is named by host name (or id, to tell several apart) and resolved
// with its access methods; the account by its exact, case-sensitive name.
// Every flag check runs before the session exists, so a bad command line
// loads no account and sends nothing. `--password-only` prints the
// password alone: one escaped line on a terminal, the exact bytes (no line
// end) into a pipe or file, for scripts.
#pragma once

#include <functional>
#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/access_methods.h"
#include "cli/cli.h"
#include "client/sdk/team_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/uamutil/uamutil.h"

namespace vdk {

// The printed rows; JSON keys in field order.
struct serverAccount {
  std::string Id, Account, Server, Status, Password;
  static const apiclient::RecordDesc& Descriptor();
};
struct serverAccountListing {
  std::string Id, Account, Server, Status;
  bool CanReveal = false;
  static const apiclient::RecordDesc& Descriptor();
};

// The account id of a vaulted server-account method (its server details'
// identity id); "" when it has none.
std::string serverAccountID(const apiclient::UserAccessMethod& m);

// Writes the password alone: on a terminal one line through the command's
// printer (escaped unless --raw); otherwise its exact bytes with no line
// end. Fails "failed to write password to output: %w".
errors::Status printPasswordOnly(cli::Context& cc, const std::string& password);

using ServerAccountsFn = std::function<errors::Status(
    const ctx::Context&, cli::Context&, const client::sdk::TeamClient&, local::uamutil::UAMUtils&,
    const std::string& server, const std::string& account)>;

// The checks both subcommands share (name is the subcommand's), then the
// session's team client and fn.
errors::Status serverAccountsHelper(const ctx::Context& c, cli::Context& cc,
                                    const std::string& name, const ServerAccountsFn& fn);

errors::Status serverAccountsRevealFn(const ctx::Context& c, cli::Context& cc,
                                      const client::sdk::TeamClient& tc,
                                      local::uamutil::UAMUtils& uam, const std::string& server,
                                      const std::string& account);
errors::Status serverAccountsListFn(const ctx::Context& c, cli::Context& cc,
                                    const client::sdk::TeamClient& tc,
                                    local::uamutil::UAMUtils& uam, const std::string& server,
                                    const std::string& account);

// The command bodies of the table.
errors::Status ServerAccountsRevealCmd(const ctx::Context& c, cli::Context& cc);
errors::Status ServerAccountsListCmd(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
