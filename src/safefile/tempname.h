// Internal to safefile: names of the hidden temporary files that replace a
// target, ".sf-<16 random base32 characters>.tmp" in the target's directory.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace safefile::detail {

// Random bytes per name; 10 bytes are exactly 16 base32 characters.
inline constexpr size_t kTempNameRandomBytes = 10;

// data in the RFC 4648 base32 alphabet, lower case, without fill characters.
std::string Base32Lower(std::span<const unsigned char> data);

// A fresh temporary path beside target (after cleaning target). Fails with
// the system's invalid-argument error for a target that names no file (empty,
// or the root directory), and with the random source's error.
errors::Result<std::string> TempName(std::string_view target);

// True when name (one path element) has exactly the form TempName draws.
bool IsTempName(std::string_view name);

// Removes, from dir, the temporary files that writers killed before their
// rename left behind: regular files owned by this process's user whose name
// IsTempName and whose last change is more than kStaleTempAge old. A
// writer's live file is changed as it is written, so it is never that old.
// Links, directories (a target's tree moved aside) and other names stay.
// Best effort: a directory that cannot be read or a file that cannot be
// removed is left as it is.
void SweepStaleTemps(const std::string& dir);

}  // namespace safefile::detail
