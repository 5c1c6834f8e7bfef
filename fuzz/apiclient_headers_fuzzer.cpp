// Feeds arbitrary bytes to the API client's readers of answer headers and
// settings: the media type of Content-Type, the rate-limit moment, the
// duration and integer forms of the environment, and to the path-segment
// escaper. None may crash; an escaped segment must hold only the characters
// a segment may carry unescaped, and never be a dot-segment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/configuration.h"
#include "apiclient/operation.h"
#include "apiclient/server_sync.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "apiclient_headers_fuzzer: %s for input %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)apiclient::detail::ParseMediaType(input);
  (void)apiclient::detail::IsJSONContentType(input);
  (void)apiclient::DecodeRequestTimeoutDuration(input);
  (void)apiclient::detail::ParseInt(input);
  (void)apiclient::DecodeAuthorizationMode(input);

  curlhttp::Response resp;
  resp.Headers.Set("X-RateLimit-Retry-At", input);
  if (auto wait = apiclient::detail::RateLimitWait(resp, std::chrono::system_clock::now(), 0)) {
    auto bounded = apiclient::detail::BoundRateLimitWait(*wait, 30);
    if (bounded < std::chrono::milliseconds(100) || bounded > std::chrono::seconds(30)) {
      Fail("bounded wait outside [100ms, 30s]", input);
    }
  }

  const std::string escaped = apiclient::detail::PathEscape(input);
  if (escaped == "." || escaped == "..") Fail("dot-segment after escaping", input);
  for (char ch : escaped) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') ||
                    std::string_view("-_.~$&+:=@%").find(ch) != std::string_view::npos;
    if (!ok) Fail("unescaped byte in a path segment", input);
  }
  if (apiclient::strlen(input) > input.size()) Fail("more code points than bytes", input);
  return 0;
}
