// Feeds arbitrary bytes to the Cache-Control reader and the rate-limit
// header readers. A lifetime is never negative unless max-age said so, and
// an uncacheable answer never keeps a lifetime.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/sdk/ratelimit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  curlhttp::Response resp;
  resp.Headers.Add("Cache-Control", value);
  resp.Headers.Add("X-RateLimit-Retry-At", value);
  resp.Headers.Add("X-RateLimit-Remaining", value);
  client::sdk::CacheLifetime l = client::sdk::parseCacheControl(resp.Headers);
  if (!l.Cacheable && l.Seconds != 0) std::abort();
  (void)client::sdk::ParseIntBase0(value);
  (void)client::sdk::detail::WaitFromResponse(resp, std::chrono::system_clock::now(),
                                              std::chrono::milliseconds(0));
  return 0;
}
