// CleanPath lives in pathutil; this name stays for code that reaches it
// through appdir.
#pragma once

#include "pathutil/pathutil.h"

namespace appdir {
using pathutil::CleanPath;
}  // namespace appdir
