#include "apiclient/reveal_privilege.h"

namespace apiclient {

bool HasRevealPasswordPrivilege(const UserAccessMethod& method) {
  if (!method.Details || !method.Details->UserAccessMethodServerDetails) return false;
  for (const auto& container : method.Details->UserAccessMethodServerDetails->GetPrivileges()) {
    // The kind and the value's own _type are independent: both must agree
    // here, through the kind and the slot the value landed in.
    if (container.GetPrivilegeType() != kRevealPasswordPrivilege) continue;
    const auto& value = container.GetPrivilegeValue();
    if (value.SecurityPolicyRevealPasswordPrivilege &&
        value.SecurityPolicyRevealPasswordPrivilege->GetRevealPassword()) {
      return true;
    }
  }
  return false;
}

}  // namespace apiclient
