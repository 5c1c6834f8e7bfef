// Feeds three arbitrary account documents (split at NUL bytes) to the
// three-way merge. It either merges or fails with an error value; what it
// merges is a compact JSON object that merging with itself leaves as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "local/state/store_backed.h"

namespace {

[[noreturn]] void Fail(std::string_view doc, const char* what) {
  std::fprintf(stderr, "mergedoc_fuzzer: %s for %.*s\n", what, static_cast<int>(doc.size()),
               doc.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view docs[3];
  for (int i = 0; i < 3; ++i) {
    const size_t cut = in.find('\0');
    docs[i] = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  auto merged = local::state::MergeDoc(docs[0], docs[1], docs[2]);
  if (!merged) {
    (void)merged.error().Message();
    return 0;
  }
  if (!nlohmann::json::accept(*merged)) Fail(*merged, "the merge is not JSON");
  auto again = local::state::MergeDoc(*merged, *merged, *merged);
  if (!again) Fail(*merged, "the merge does not merge with itself");
  if (*again != *merged) Fail(*merged, "merging with itself changed it");
  return 0;
}
