// Feeds arbitrary text to CleanPath. Cleaning must be idempotent and give a
// clean shape: never empty, no empty, "." or (after a name) ".." element,
// no trailing slash but for "/", rooted exactly when the input is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pathutil/pathutil.h"

namespace {

[[noreturn]] void Fail(std::string_view in, const std::string& out, const char* what) {
  std::fprintf(stderr, "cleanpath_fuzzer: %s: %.*s -> %s\n", what, static_cast<int>(in.size()),
               in.data(), out.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = pathutil::CleanPath(in);
  if (out.empty()) Fail(in, out, "empty result");
  if (pathutil::CleanPath(out) != out) Fail(in, out, "not idempotent");
  if (!in.empty() && (in[0] == '/') != (out[0] == '/')) Fail(in, out, "rootedness changed");
  if (out != "/" && out.back() == '/') Fail(in, out, "trailing slash");
  if (out.find("//") != std::string::npos) Fail(in, out, "empty element");
  // Elements: "." only as the whole result; ".." only in a leading run of a
  // relative path.
  bool names_seen = false;
  size_t start = out[0] == '/' ? 1 : 0;
  while (start < out.size()) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view elem(out.data() + start, end - start);
    if (elem == "." && out != ".") Fail(in, out, "a '.' element");
    if (elem == "..") {
      if (names_seen || out[0] == '/') Fail(in, out, "a '..' that could be resolved");
    } else {
      names_seen = true;
    }
    start = end + 1;
  }
  return 0;
}
