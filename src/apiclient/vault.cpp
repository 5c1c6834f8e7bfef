/*
 * Turns one access method type into another by writing the first as JSON text and decoding that
 * text; a failure at either step returns an error, not a record.
 */
#include "apiclient/vault.h"

#include <string>

namespace apiclient {

errors::Result<UserAccessMethodWithRuleIds> UserAccessMethodWithRuleIdsFrom(
    const UserAccessMethod& method) {
  auto text = method.MarshalJSON();
  if (!text)
    return errors::Fail(errors::Errorf("failed to marshal UserAccessMethod: %w", text.error()));
  UserAccessMethodWithRuleIds out;
  if (auto st = Unmarshal(*text, out); !st)
    return errors::Fail(
        errors::Errorf("failed to unmarshal UserAccessMethodWithRuleIds: %w", st.error()));
  return out;
}

}  // namespace apiclient
