// Reads arbitrary text as the answers and refusals of the secret operations
// by path, the move and top-level listings, and the credential versions.
// Whatever reads without error and can be written must read back from what
// was written and write the same bytes again.
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/secret_paths.h"
#include "apiclient/gen/secret_versions.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace apiclient;  // NOLINT: the generated records' namespace
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<SecretActions>(text);
  RoundTrip<SecretCredentialVersionsListByPathResponse>(text);
  RoundTrip<SecretOrFolderListByPathResponse>(text);
  RoundTrip<RevealSecretByPathForbiddenResponse>(text);
  RoundTrip<MoveDestinationsResponse>(text);
  RoundTrip<MoveSecretUAMResponse>(text);
  RoundTrip<MoveSecretResponse>(text);
  RoundTrip<ListTopLevelSecretFoldersForProjectResponse>(text);
  RoundTrip<ListSecretTemplatesResponse>(text);
  RoundTrip<ListSecretCredentialVersionsResponse>(text);
  RoundTrip<FolderActions>(text);
  RoundTrip<ListMoveDestinationsForbiddenResponse>(text);
  return 0;
}
