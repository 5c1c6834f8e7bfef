// Feeds arbitrary bytes to the release manifest and detached signature
// readers. Whatever they accept is valid, keeps its exact bytes, writes back
// as JSON that reads again to the same JSON, and carries no trusted
// signature when no key is trusted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "releases/releases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto repo = releases::ReadRepository(input, "https://updates.example.com/r/")) {
    if (repo->Raw != input || !repo->Validate()) std::abort();
    auto json = repo->ToJSON();
    if (!json) std::abort();
    if (json->size() < releases::kMaxManifestBytes) {
      auto again = releases::ReadRepository(*json, repo->BaseURL);
      if (!again) std::abort();
      auto json2 = again->ToJSON();
      if (!json2 || *json2 != *json) std::abort();
    }
    (void)repo->LatestRelease();
    for (const auto& r : repo->Releases) {
      if (!r.LinkInstaller()) std::abort();
      (void)repo->ReleaseByVersion(r.Version.String());
    }
  } else {
    (void)repo.error().Message();
  }
  if (auto sig = releases::ReadDetachedSignature(input, "f")) {
    if (!sig->Validate() || !sig->ToJSON()) std::abort();
    if (releases::CheckTrustedSignature(releases::Repository{}, *sig, {})) std::abort();
  }
  return 0;
}
