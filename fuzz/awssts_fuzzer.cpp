// Feeds arbitrary bytes to the signed-request checks and to the AWS shared
// file parser. The input is a method line, "Name: value" header lines, an
// empty line and the body. An accepted request must be accepted again from
// its own copies, and its STS request must be made.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/awssts/awsconfig.h"
#include "internal/awssts/signed_request.h"

namespace awssts = internal::awssts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)awssts::detail::ParseSharedFile(input, "fuzz", true);
  (void)awssts::detail::ParseSharedFile(input, "fuzz", false);

  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view method = input.substr(0, nl);
  std::string_view rest = input.substr(nl + 1);
  awssts::HeaderSet headers;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (line.empty()) break;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    headers[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
  }
  auto req = awssts::NewSignedRequest(method, headers, rest);
  if (!req) return 0;
  auto again = awssts::NewSignedRequest(method, (*req)->Headers(), (*req)->Body());
  auto http = (*req)->HTTPRequest(ctx::Background());
  if (!again || !http) {
    std::fprintf(stderr, "awssts_fuzzer: an accepted request failed a second time\n");
    std::abort();
  }
  return 0;
}
