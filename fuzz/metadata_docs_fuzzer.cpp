// Feeds arbitrary bytes to the readers of the cloud metadata services'
// answers: the wire server's three XML documents and the Azure instance
// service's JSON. Each must answer or fail, never crash; a decoded instance
// answer's addresses come out as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "azure/metadata/fabric/fabric.h"
#include "azure/metadata/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace fabric = azure::metadata::fabric;
  (void)fabric::detail::parseVersions(input);
  (void)fabric::detail::parseGoalState(input);
  (void)fabric::detail::parseSharedConfig(input);
  auto md = azure::metadata::DecodeInstanceMetadata(input);
  if (md) {
    size_t n = 0;
    for (const auto& i : md->Network.Interface) n += i.IPv4.IPAddress.size();
    (void)n;
  }
  return 0;
}
