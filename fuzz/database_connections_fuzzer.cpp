// Reads arbitrary text as the three authentication-detail unions and the
// database connection answers. Nothing may crash; whatever an answer type
// reads without error must write, read back and write again to the same
// bytes. The request unions are only read and written: their sealed
// passwords are written as text that, by design, does not read back.
#include <cstdint>
#include <string_view>

#include "apiclient/gen/database_connections.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

namespace {

template <class T>
void ReadAndWrite(std::string_view text) {
  T v;
  (void)apiclient::Unmarshal(text, v);
  (void)apiclient::Marshal(v);
  (void)v.GetActualInstance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadAndWrite<apiclient::CreateDatabaseConnectionRequestAuthDetails>(text);
  ReadAndWrite<apiclient::UpdateDatabaseConnectionRequestAuthDetails>(text);
  RoundTrip<apiclient::DatabaseConnectionResponseBaseAuthDetails>(text);
  RoundTrip<apiclient::DatabaseConnectionResponse>(text);
  RoundTrip<apiclient::ListDatabaseConnectionsResponse>(text);
  RoundTrip<apiclient::ListDatabaseConnectionsEndUserResponse>(text);
  return 0;
}
