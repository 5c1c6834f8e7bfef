// The team client's calls on the vaulted service accounts of SaaS
// applications: finding an application instance and an account, listing
// them over every page, listing the access methods that grant one
// privilege on an account, and revealing, rotating or setting its password
// under a chosen method. The lookups read one answer page and leave the
// exact match to the service; several matches fail with the ids to pick
// from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apiclient/gen/vault_accounts.h"

namespace client::sdk {

// Several application instances answer to one name. Find it with
// errors::As.
struct ErrDuplicateApps {
  std::string AppName;
  std::vector<std::string> IDs;
  std::string Error() const;
};

// Several accounts answer to one name; each one's id and user name.
struct ErrDuplicateAccounts {
  std::string AccountName;
  std::vector<std::string> IDs;
  std::vector<std::string> Usernames;
  std::string Error() const;
};

// The privileges an access method may grant on a SaaS account.
inline constexpr std::string_view kPrivilegeRevealPassword = "reveal_password";
inline constexpr std::string_view kPrivilegeRotatePassword = "rotate_password";
inline constexpr std::string_view kPrivilegeUpdatePassword = "update_password";

// The account as the listing answers it: the first seven account fields and
// the two checkout fields; none gives the zero record.
apiclient::ServiceAccountEndUser saasServiceAccountEndUserFromResponse(
    const apiclient::SaasServiceAccountEndUser* answer);

}  // namespace client::sdk
