// The team client's calls on the vaulted local accounts of one server: the
// server is resolved by name (or id) with its access methods of the
// "local_server_account" credential type, privileged ones included, and
// every vaulted-password method on that server stands for one way to one
// account. A password is revealed under a chosen method, sealed to the team
// client's own key. Also the small functions over access methods that the
// commands and the access-method settling share. No I/O but the calls.
#pragma once

#include <string>
#include <vector>

#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/resolution.h"
#include "apiclient/gen/servers.h"
#include "apiclient/reveal_privilege.h"

namespace client::sdk {

// The resolution answered several results for one name. Find it with
// errors::As.
struct ErrMultipleResources {
  std::string Name;
  std::vector<apiclient::NameResolutionResult> Resources;
  std::string Error() const;
};

// Several servers answer to one name; the message lists each id with its
// host name, so the user can repeat the command with an id.
struct ErrMultipleServers {
  std::string Name;
  std::vector<apiclient::Server> Servers;
  std::string Error() const;
};

// Whether a method logs in to a server account with a vaulted password:
// server details are present and the method's own credential is, byte for
// byte, "encrypted-ssh-password" or "encrypted-rdp-password" (the details'
// credential is not consulted).
bool IsVaultedServerAccountUAM(const apiclient::UserAccessMethod& m);

// Whether the method's server details grant revealing the password.
using apiclient::HasRevealPasswordPrivilege;

// The server a method belongs to: its own non-empty server id, else its
// server details' server id, else "".
std::string uamServerID(const apiclient::UserAccessMethod& m);

// The methods with one of each identity and set of rule ids, the first of
// each kept, in input order. The rule ids compare as a set (sorted on a
// copy; each method keeps its own order).
std::vector<apiclient::UserAccessMethod> dedupeUAMsByRules(
    const std::vector<apiclient::UserAccessMethod>& methods);

}  // namespace client::sdk
