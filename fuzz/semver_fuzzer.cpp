// Feeds arbitrary version texts to the viewer version comparison: three
// texts split at NUL bytes. The order must be a total preorder: reflexive,
// antisymmetric and transitive, invalid texts below every valid one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "local/rdpto/semver.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "semver_fuzzer: %s\n", what);
  std::abort();
}

std::string_view Take(std::string_view& in) {
  const size_t nul = in.find('\0');
  std::string_view part = in.substr(0, nul);
  in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view a = Take(in), b = Take(in), c = Take(in);
  using local::rdpto::CompareSemver;
  using local::rdpto::IsValidSemver;
  const int ab = CompareSemver(a, b), bc = CompareSemver(b, c), ac = CompareSemver(a, c);
  if (CompareSemver(a, a) != 0) Fail("not reflexive");
  if (CompareSemver(b, a) != -ab) Fail("not antisymmetric");
  if (ab < -1 || ab > 1) Fail("result out of range");
  if (ab <= 0 && bc <= 0 && ac > 0) Fail("not transitive");
  if (ab >= 0 && bc >= 0 && ac < 0) Fail("not transitive");
  if (IsValidSemver(a) && !IsValidSemver(b) && ab != 1) Fail("invalid not lowest");
  if (!IsValidSemver(a) && !IsValidSemver(b) && ab != 0) Fail("invalid texts differ");
  return 0;
}
