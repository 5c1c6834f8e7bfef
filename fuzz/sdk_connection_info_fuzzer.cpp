// Reads arbitrary text as the REST client's connection-information answer
// and access method, and reads every credential of an answer with each
// accessor. Whatever reads without error must write, read back and write
// again to the same bytes; a credential read by an accessor must be stored
// back and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/sdk/connection_info.h"
#include "client/sdk/user_access_method.h"
#include "record_roundtrip.h"

using fuzzutil::RoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<client::sdk::UserAccessMethod>(text);
  RoundTrip<client::sdk::ConnectionCredential>(text);
  client::sdk::ConnectionInfo info;
  RoundTrip<client::sdk::ConnectionInfo>(text, &info);
  if (!info.Creds) return 0;
  std::vector<std::string> keys;
  for (const auto& [k, v] : *info.Creds) keys.push_back(k);
  for (const std::string& k : keys) {
    (void)info.GetRDPConnectionCred(k);
    (void)info.GetBrokerConnectionCred(k);
    (void)info.GetBrokerRDPCredential(k);
    auto cred = info.GetSSHConnectionCred(k);
    if (!cred) continue;
    client::sdk::SetUsername(cred->Details, "fuzz");
    if (!info.SetSSHConnectionCred(k, *cred)) continue;  // a time out of range
    if (!info.GetSSHConnectionCred(k)) {
      std::fprintf(stderr, "a stored credential does not read back: %s\n",
                   info.Creds->at(k).Text.c_str());
      std::abort();
    }
  }
  return 0;
}
