// The team client's calls on vaulted secrets and secret folders: list,
// describe, reveal, create, update and delete. Each call but the top-level
// list resolves its identifier first and addresses the real operation by
// the ids the service answers with. A refusal that offers access methods
// comes back as data (Refused), so that a command can let the user settle
// one and call again; any other failure is the error, unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/jwk.h"
#include "apiclient/gen/secrets.h"
#include "keyutil/keyutil.h"

namespace client::sdk {

// The outcome of one secret or folder call that did not fail. Either it
// succeeded (Value holds the answer) or the service refused it and offered
// Methods (absent when the refusal listed none at all).
template <class T>
struct SecretCall {
  T Value{};
  // The lookup of the named item; for a create, of the parent folder.
  std::optional<apiclient::ResolveSecretOrFolderResponse> Resolved;
  bool Refused = false;
  std::optional<std::vector<apiclient::UserAccessMethod>> Methods;
};

using SecretItems = std::vector<apiclient::SecretOrFolderListResponse>;

// A reveal's answer and the private key its value is sealed to (absent when
// the caller supplied the public key).
struct RevealedSecret {
  apiclient::SecretRevealResponse Response;
  std::optional<keyutil::Key> PrivateKey;
};

// items with a copy of each search result appended, in order, without its
// searchable field values.
SecretItems appendSecretOrFolderSearchResults(
    SecretItems items, const std::vector<apiclient::SecretOrFolderSearchResponse>& found);

}  // namespace client::sdk
