// Reads arbitrary text as the vault operations' answers and error records
// (secrets, folders, listings and refusals; SaaS, Active Directory and
// server-account answers; credential state). Whatever reads without error
// must write, read back and write again to the same bytes, and the access
// method of a refusal must convert to the form with rule ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "apiclient/gen/credentials.h"
#include "apiclient/gen/errors.h"
#include "apiclient/gen/secrets.h"
#include "apiclient/gen/vault_accounts.h"
#include "apiclient/vault.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace apiclient;
  RoundTrip<ResolveSecretOrFolderResponse>(text);
  RoundTrip<ResolveSecretOrFolderRequest>(text);
  RoundTrip<Secret>(text);
  RoundTrip<SecretRevealResponse>(text);
  RoundTrip<SecretFolderResponse>(text);
  RoundTrip<SecretCreateOrUpdateRequest>(text);
  RoundTrip<ListSecretFolderItemsResponse>(text);
  RoundTrip<ListTopLevelSecretFoldersForUserResponse>(text);
  RoundTrip<ListActiveDirectoryDomainsResponse>(text);
  RoundTrip<ListActiveDirectoryAccountsEndUserResponse>(text);
  RoundTrip<ListUAMForActiveDirectoryAccountResponse>(text);
  RoundTrip<ActiveDirectoryAccountsRevealCredentialsResponse>(text);
  RoundTrip<ListSaasApplicationsAccessibleByUserResponse>(text);
  RoundTrip<SaasApplicationInstance>(text);
  RoundTrip<ListServiceAccountsEndUserResponse>(text);
  RoundTrip<SaasServiceAccountEndUser>(text);
  RoundTrip<ListUAMForServiceAccountResponse>(text);
  RoundTrip<ServiceAccountsRevealCredentialsResponse>(text);
  RoundTrip<BadRequestResponse>(text);
  RoundTrip<InternalServerErrorResponse>(text);
  RoundTrip<APIError>(text);

  GetSecretForbiddenResponse refusal;
  RoundTrip<GetSecretForbiddenResponse>(text, &refusal);
  for (const UserAccessMethod& m : refusal.GetList()) {
    auto with = UserAccessMethodWithRuleIdsFrom(m);
    // Only a time that cannot be written may stop the conversion.
    if (!with && !m.MarshalJSON().has_value()) continue;
    if (!with) {
      std::fprintf(stderr, "conversion failed: %s\n", with.error().Message().c_str());
      std::abort();
    }
  }
  return 0;
}
