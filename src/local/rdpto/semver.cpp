#include "local/rdpto/semver.h"

#include <algorithm>
#include <optional>
#include <string>

#include "releases/semver.h"

namespace local::rdpto {
namespace {

// A "v"-prefixed text as a version. vMAJOR and vMAJOR.MINOR (without a
// pre-release or build part) are filled to three numbers; the rest is the
// strict form.
std::optional<releases::Version> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  std::string text(v.substr(1));
  if (text.find_first_not_of("0123456789.") == std::string::npos) {
    const auto dots = std::count(text.begin(), text.end(), '.');
    if (dots == 0) text += ".0.0";
    if (dots == 1) text += ".0";
  }
  auto parsed = releases::ParseVersion(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

bool IsValidSemver(std::string_view v) { return Parse(v).has_value(); }

int CompareSemver(std::string_view v, std::string_view w) {
  auto pv = Parse(v);
  auto pw = Parse(w);
  if (!pv && !pw) return 0;
  if (!pv) return -1;
  if (!pw) return 1;
  return pv->Compare(*pw);
}

}  // namespace local::rdpto
