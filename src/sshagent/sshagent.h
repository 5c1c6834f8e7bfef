// The union agent: several SSH agents presented as one, in priority order
// (the client's in-memory keyring first, then the user's own agent). It is
// the in-process client's agent: its signers authenticate the client, and it
// is served to the server when agent forwarding is on.
//
// It has no lock of its own: the member list never changes after it is made
// and each member guards its own state, so it may be used from several
// threads as far as its members may.
#pragma once

#include <memory>
#include <vector>

#include "ssh/agent.h"

namespace sshagent {

// A union over agents (the list may be empty). Keys are the same key when
// their wire forms are equal.
//   List, Signers: every member's, in member order; the first member error
//     is returned with no keys.
//   Sign: the first signer of the first member that holds the key signs,
//     with the algorithm the flags ask for (rsa-sha2-256/512, else the
//     key's own; "ssh-rsa" for RSA); "not found" when none holds it.
//   Add: to the first member only; "unionAgent: no agent available" when
//     there is none.
//   Remove: by the first member that holds the key; success when none does.
//   RemoveAll, Lock, Unlock: every member in order, stopping at the first
//     error.
// A member that fails to list its signers fails Sign and Remove as well.
std::shared_ptr<ssh::Keyring> NewUnionAgent(std::vector<std::shared_ptr<ssh::Keyring>> agents);

}  // namespace sshagent
