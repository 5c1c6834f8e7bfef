// The standard-log bridge: code that only has a line of text to report (the
// tracing SDK's error handler, third-party callbacks) prints it here, and the
// line is logged through the process-wide structured logger at a level that
// the logging set-up chooses. Safe from any thread.
#pragma once

#include <string_view>

#include "slog/slog.h"

namespace slog {

// The level at which bridged lines are logged; info until set.
void SetLogLoggerLevel(Level level);
Level LogLoggerLevel();

// Logs line (without a trailing line end) through Default() at
// LogLoggerLevel().
void PrintLine(std::string_view line, std::source_location where = std::source_location::current());

}  // namespace slog
