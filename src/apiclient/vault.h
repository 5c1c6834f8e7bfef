// What the vault calls need beside the generated vault operations: the
// access method in the form the account credential requests carry, and the
// recognition of a secret operation's refusal, which lists the access
// methods that would allow it.
#pragma once

#include <memory>
#include <optional>

#include "apiclient/client.h"
#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/vault_accounts.h"
#include "curlhttp/http.h"
#include "errors/errors.h"

namespace apiclient {

// The access method as the Active Directory and SaaS account requests carry
// it, made through its JSON so that every field it writes arrives: rule ids
// it does not hold are then written as null. Fails with "failed to marshal
// UserAccessMethod: %w" or "failed to unmarshal UserAccessMethodWithRuleIds:
// %w".
errors::Result<UserAccessMethodWithRuleIds> UserAccessMethodWithRuleIdsFrom(
    const UserAccessMethod& method);

// The refusal record of a failed secret operation: the answer came with
// status 403 and the error is itself (not a cause of it) the operation's
// ErrNonDefaultResponse holding a Forbidden record. Anything else, another
// operation's refusal record included, gives nothing.
template <class Forbidden>
std::optional<Forbidden> Refusal(const std::shared_ptr<curlhttp::Response>& response,
                                 const errors::Error& err) {
  if (!response || response->StatusCode != 403) return std::nullopt;
  auto nd = errors::Cast<ErrNonDefaultResponse>(err);
  if (!nd) return std::nullopt;
  if (const Forbidden* rec = std::any_cast<Forbidden>(&nd->Result)) return *rec;
  return std::nullopt;
}

}  // namespace apiclient
