// Whether a user access method grants revealing a server account's
// password. The server-account reveal of the vault commands keeps only the
// methods that pass this test; it reads the decoded records and does no I/O.
#pragma once

#include <string_view>

#include "apiclient/gen/access_methods.h"

namespace apiclient {

// The privilege kind a managed-server container must carry to count.
inline constexpr std::string_view kRevealPasswordPrivilege = "reveal_password";

// True when the method's server details hold, in their privileges, a
// container whose kind is exactly "reveal_password" and whose value holds a
// reveal-password privilege with its flag true. A method without details,
// with other details, or whose matching value landed in Unknown grants no
// reveal. Never fails.
bool HasRevealPasswordPrivilege(const UserAccessMethod& method);

}  // namespace apiclient
