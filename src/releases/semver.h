// Semantic Versioning 2.0.0 (semver.org) versions: the strict parser, the
// text form and precedence, for release manifests and the running program's
// own version. Values are plain and safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace releases {

// One pre-release identifier: numeric (compared by value) or alphanumeric
// (compared by ASCII order).
struct PRVersion {
  std::string VersionStr;  // the alphanumeric text; empty when numeric
  uint64_t VersionNum = 0;
  bool IsNum = false;

  // Negative, zero or positive as *this ranks below, equal to or above o. A
  // numeric identifier ranks below an alphanumeric one.
  int Compare(const PRVersion& o) const;
  std::string String() const;
};

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<PRVersion> Pre;
  std::vector<std::string> Build;

  // Precedence: major, minor, patch; a version with pre-release identifiers
  // below the same one without; identifiers one by one, the longer list
  // higher when all shared ones are equal. Build identifiers take no part.
  int Compare(const Version& o) const;

  // "1.10.0-rc.1+build.7": the numbers joined by points, "-" and the
  // pre-release identifiers, "+" and the build identifiers.
  std::string String() const;
};

// Precedence comparisons: versions that differ only in their build
// identifiers are equivalent (==), not identical.
inline bool operator==(const Version& a, const Version& b) { return a.Compare(b) == 0; }
inline std::weak_ordering operator<=>(const Version& a, const Version& b) {
  int c = a.Compare(b);
  return c < 0 ? std::weak_ordering::less
               : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Parses strict Semantic Versioning 2.0.0 text: all three numbers, no
// leading letter ("v1.2.3" fails), no leading zeros in numbers or numeric
// pre-release identifiers, identifiers of [0-9A-Za-z-] and never empty,
// numbers that fit 64 bits. Fails with `invalid semantic version "<text>":
// <reason>`.
errors::Result<Version> ParseVersion(std::string_view text);

}  // namespace releases
