// Reads arbitrary text as the access path's answers and their one-of
// records (access method details, privilege values, instance facts,
// checked-out resource details). Whatever reads without error must write,
// read back and write again to the same bytes, and the reveal test must
// hold up on any method that reads.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/access_requests.h"
#include "apiclient/gen/checkout.h"
#include "apiclient/gen/jwk.h"
#include "apiclient/gen/privileges.h"
#include "apiclient/gen/resolution.h"
#include "apiclient/gen/servers.h"
#include "apiclient/reveal_privilege.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::ResolveResourceNamesResponse>(text);
  RoundTrip<apiclient::ResolveResourceNamesRequest>(text);
  RoundTrip<apiclient::ListServersResponse>(text);
  RoundTrip<apiclient::ListAllCheckedOutResourcesByUserResponse>(text);
  RoundTrip<apiclient::GetVaultJWKSResponse>(text);
  RoundTrip<apiclient::MFAApprovalCreateRequest>(text);
  RoundTrip<apiclient::UserAccessMethodDetails>(text);
  RoundTrip<apiclient::ManagedServerAccountPrivilegeContainerPrivilegeValue>(text);
  RoundTrip<apiclient::ServiceAccountPrivilegeContainerPrivilegeValue>(text);
  RoundTrip<apiclient::ServerInstanceDetails>(text);
  RoundTrip<apiclient::CheckedOutResourceByUserDetailsResourceDetails>(text);
  apiclient::UserAccessMethod method;
  RoundTrip(text, &method);
  (void)apiclient::HasRevealPasswordPrivilege(method);
  return 0;
}
