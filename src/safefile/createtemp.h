// New files under names nobody else holds: the support bundle's archive,
// the scripts that links of the URL scheme leave for a terminal. Safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace safefile {

// How many names CreateTemp tries before it gives up.
inline constexpr int kCreateTempAttempts = 10000;

// A new file in dir named after pattern (its last "*" replaced by random
// decimal digits; appended when there is none), created exclusively with
// mode 0600 and closed. Returns its path. Fails with the system's error for
// the first name that could not be created for another reason than being
// taken ("open <dir>/<prefix>*<suffix>: ..."), or with EEXIST after
// kCreateTempAttempts taken names.
errors::Result<std::string> CreateTemp(std::string_view dir, std::string_view pattern);

// $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

}  // namespace safefile
