// Reads arbitrary text as the project answers: project lists with nullable
// settings and discovery conditions, password policies, the accounts of a
// project, bulk rotation answers, the administrator's checked-out list with
// its details one-of, and enrolment tokens. Whatever reads without error
// must write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/checkout.h"
#include "apiclient/gen/password_policies.h"
#include "apiclient/gen/project_accounts.h"
#include "apiclient/gen/projects.h"
#include "apiclient/gen/resource_rotation.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::ListResourceGroupProjects>(text);
  RoundTrip<apiclient::PasswordPolicy>(text);
  RoundTrip<apiclient::ActiveDirectoryPasswordPolicy>(text);
  RoundTrip<apiclient::ListResourceGroupProjectDatabaseAccountsResponse>(text);
  RoundTrip<apiclient::ListResourceGroupProjectActiveDirectoryAccountsResponse>(text);
  RoundTrip<apiclient::GetServerAccountDetailsResponse>(text);
  RoundTrip<apiclient::BulkRotateResourceResponse>(text);
  RoundTrip<apiclient::ListAllCheckedOutResourcesByAdminResponse>(text);
  RoundTrip<apiclient::ListResourceGroupProjectServerEnrollmentTokensResponse>(text);
  return 0;
}
