// Neither the user name nor the password of a URL reaches a log. The input
// is cut at NUL bytes into a user name, a password and a host (whatever
// other bytes they hold), joined as "<scheme>//user:password@host", and
// RedactURL must give exactly "<scheme>//xxxxx:xxxxx@host" (":xxxxx@" for an
// empty name). Any other input must come back unchanged or with "xxxxx" in
// it, and redacting twice changes nothing more. The free-text masker, too,
// changes nothing more the second time, and gives the same text when the
// input comes in blocks (cut at every step the first byte names).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logfields/logfields.h"
#include "urlparse/redact.h"

namespace {

[[noreturn]] void Fail(const std::string& url, const std::string& out, const char* what) {
  std::fprintf(stderr, "redacturl_fuzzer: %s: %s -> %s\n", what, url.c_str(), out.c_str());
  std::abort();
}

std::vector<std::string_view> SplitAtNul(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t nul = s.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, nul - start));
    start = nul + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string out = logfields::RedactURL(input);
  if (out != input && out.find(logfields::kRedactedUserInfo) == std::string::npos) {
    Fail(input, out, "changed without redacting");
  }
  if (logfields::RedactURL(out) != out) Fail(input, out, "redacting again changed it");

  const std::string text = urlparse::RedactUserInfoInText(input);
  if (urlparse::RedactUserInfoInText(text) != text) Fail(input, text, "masking again changed it");
  if (!input.empty()) {
    const size_t step = 1 + static_cast<unsigned char>(input[0]) % 16;
    urlparse::TextMasker m;
    std::string blocks;
    for (size_t i = 0; i < input.size(); i += step) blocks += m.Write(input.substr(i, step));
    blocks += m.Finish();
    if (blocks != text) Fail(input, blocks, "masking in blocks differs");
  }

  const auto parts = SplitAtNul(input);
  if (parts.size() != 3) return 0;
  const std::string_view user = parts[0], password = parts[1], host = parts[2];
  // A user name ends at the first ':' and the host starts after the last '@'.
  if (user.find_first_of(":@") != std::string_view::npos) return 0;
  if (host.find('@') != std::string_view::npos) return 0;
  for (std::string_view scheme : {"http://", "socks5h://", "//"}) {
    const std::string url = std::string(scheme) + std::string(user) + ":" + std::string(password) +
                            "@" + std::string(host);
    const std::string mask(logfields::kRedactedUserInfo);
    const std::string want =
        std::string(scheme) + (user.empty() ? "" : mask) + ":" + mask + "@" + std::string(host);
    const std::string got = logfields::RedactURL(url);
    if (got != want) Fail(url, got, "user part not replaced exactly");
  }
  return 0;
}
