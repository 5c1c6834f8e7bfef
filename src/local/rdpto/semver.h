// Semantic Versioning 2.0.0 precedence of "v"-prefixed version texts, as the
// viewer version checks compare them. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace local::rdpto {

// Whether v is a valid version: "v", then MAJOR, MAJOR.MINOR or
// MAJOR.MINOR.PATCH (numbers without leading zeros), the last form
// optionally followed by "-PRERELEASE" and "+BUILD".
bool IsValidSemver(std::string_view v);

// The precedence of v against w: -1, 0 or 1. vMAJOR and vMAJOR.MINOR stand
// for vMAJOR.0.0 and vMAJOR.MINOR.0; build metadata is ignored; a text that
// is not a valid version ranks below every valid one and equal to any other
// invalid text. The strict part is the release manifests' parser (numbers
// up to 64 bits).
int CompareSemver(std::string_view v, std::string_view w);

}  // namespace local::rdpto
