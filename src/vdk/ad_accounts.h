// The `ad` commands: the Active Directory domains the team connected, the
// vaulted accounts of one domain, and one account's password. Domains and
// accounts are named by the user and looked up by name; several matches
// fail rather than choose. A reveal checks the account's vault state before
// it lists any access method, always passes the methods through the
// user's choice, settles the chosen one's conditions, and prints the
// account as it stands after the reveal. No Active Directory credential is
// ever asked of the user.
#pragma once

#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/vault_accounts.h"
#include "cli/cli.h"
#include "client/sdk/team_client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/uamutil/uamutil.h"

namespace vdk {

// One printed account; JSON keys in field order.
struct activeDirectoryAccount {
  std::string Id, Account, AccountType, AvailabilityStatus, Password;
  static const apiclient::RecordDesc& Descriptor();
};

// The account name the service looks up: "DOMAIN\user" becomes
// "user@DOMAIN" (the prefix as typed) when the prefix is the domain under
// simple Unicode case folding, else "user@<domain>"; pieces after a second
// backslash are dropped. A name with "@" is kept; any other gets
// "@<domain>".
std::string normalizeAccountName(std::string_view account, std::string_view domain);

// Nil when the account's vault state lets its password be revealed.
errors::Status checkPasswordAvailable(const apiclient::ActiveDirectoryAccountEndUserList& entry);

// The bodies behind the checks: the reveal of account in domain_name, and
// the two listings.
errors::Status adRevealFn(const ctx::Context& c, cli::Context& cc,
                          const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                          const std::string& account, const std::string& domain_name);
errors::Status listADAccountsFn(const ctx::Context& c, cli::Context& cc,
                                const client::sdk::TeamClient& tc, const std::string& domain_name);
errors::Status listADDomainsFn(const ctx::Context& c, cli::Context& cc,
                               const client::sdk::TeamClient& tc);

// The command bodies of the table: checks, then the bodies above.
errors::Status revealHelper(const ctx::Context& c, cli::Context& cc);
errors::Status listADAccountsHelper(const ctx::Context& c, cli::Context& cc);
errors::Status listADDomainsHelper(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
