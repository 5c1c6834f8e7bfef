// Reads arbitrary text as the Active Directory answers and bodies: account
// rules with their filter groups, the accounts in their three views, the
// matching settings, connections and their synchronisation history, the
// bare sync status and the reorder body's bare array. Whatever reads without
// error must write, read back and write again to the same bytes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "apiclient/gen/active_directory_accounts.h"
#include "apiclient/gen/active_directory_connections.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::ListActiveDirectoryAccountRulesResponse>(text);
  RoundTrip<apiclient::ListActiveDirectoryAccountsResponse>(text);
  RoundTrip<apiclient::ListAllActiveDirectoryAccountsForSecurityAdminResponse>(text);
  RoundTrip<apiclient::ActiveDirectoryAccountWithPasswordAndCheckoutDetails>(text);
  RoundTrip<apiclient::ActiveDirectoryAccountEndUser>(text);
  RoundTrip<apiclient::ActiveDirectoryAccountRuleSettings>(text);
  RoundTrip<apiclient::ActiveDirectoryAccountMatchResponse>(text);
  RoundTrip<apiclient::ActiveDirectoryAccountsRotatePasswordRequest>(text);
  RoundTrip<apiclient::ListActiveDirectoryConnectionsResponse>(text);
  RoundTrip<apiclient::ListADConnectionSyncHistoryResponse>(text);
  RoundTrip<apiclient::ListADConnectionSyncHistoryAccountsResponse>(text);
  RoundTrip<apiclient::ListADCredentialVerificationsResponse>(text);
  RoundTrip<apiclient::ListActiveDirectoryAccountCredentialVersionsResponse>(text);
  RoundTrip<apiclient::ADAccountSyncStatus>(text);
  RoundTrip<std::vector<apiclient::ReorderActiveDirectoryAccountRuleRequest>>(text);
  return 0;
}
