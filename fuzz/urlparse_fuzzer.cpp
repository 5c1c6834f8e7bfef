// Feeds arbitrary bytes to the URL reference parser and the host:port
// splitter. A parsed reference must write back to its input (the scheme in
// lower case) and read again to the same parts; a split must give back the
// pieces that the input holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "urlparse/redact.h"
#include "urlparse/urlparse.h"

namespace {

[[noreturn]] void Fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "urlparse_fuzzer: %s for input %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto u = urlparse::Parse(input)) {
    std::string want(input);
    for (size_t i = 0; i < u->Scheme.size(); ++i) want[i] = u->Scheme[i];
    std::string text = u->String();
    if (text != want) Fail(input, "written form differs from the input");
    auto again = urlparse::Parse(text);
    if (!again || again->Host != u->Host || again->Path != u->Path || again->User != u->User) {
      Fail(input, "reading the written form changed the parts");
    }
    (void)u->Hostname();
    (void)u->Port();
    (void)u->Username();
    (void)u->Password();
  } else {
    (void)u.error().Message();
  }
  if (auto hp = urlparse::SplitHostPort(input)) {
    if (input.find(hp->Port) == std::string_view::npos ||
        input.find(hp->Host) == std::string_view::npos) {
      Fail(input, "split gave text that is not in the input");
    }
  }
  // The masker takes any text, parsed or not: the widest reading of each
  // user part must stay inside the input. Every user part it masks ends at
  // an '@' of its own, and its name and password each grow to the mask at
  // most.
  const size_t ats = static_cast<size_t>(std::count(input.begin(), input.end(), '@'));
  if (urlparse::RedactUserInfo(input).size() >
      input.size() + ats * 2 * urlparse::kRedactedUserInfo.size()) {
    Fail(input, "the masked form grew past the mask");
  }
  (void)urlparse::IsIPv4(input);
  (void)urlparse::IsIPv6(input);
  return 0;
}
