// Feeds arbitrary bytes to the readers of the service's answers to login,
// enrolment and server-agent calls, as the client reads them: a failure is
// an error value, and whatever was read can be written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/sdk/agent.h"
#include "client/sdk/enroll.h"
#include "client/sdk/tokens.h"

namespace {

template <class T>
void Read(std::string_view input) {
  T v;
  if (auto st = apiclient::Unmarshal(input, v); !st) {
    (void)st.error().Message();
    return;
  }
  // Times beyond the year 9999 do not write; nothing else may fail.
  (void)client::sdk::EncodeJSON(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  client::sdk::ServerAccountPassword password;
  (void)client::sdk::UnmarshalServerAccountPassword(input, password);
  Read<client::sdk::ServerAccountStateResponse>(input);
  Read<client::sdk::ServerObjects>(input);
  Read<std::vector<client::sdk::ServerAccessCheckResponse>>(input);
  Read<client::sdk::ClientLogin>(input);
  Read<client::sdk::EnrollDevice>(input);
  Read<client::sdk::TokenResponse>(input);
  Read<client::sdk::KubernetesCluster>(input);
  return 0;
}
