// Waiting for a peer a test started to be ready, told by a file it makes
// (its socket, or the file it writes its port to), without waiting out the
// whole bound for a peer that has already ended: its end is the answer at
// once, with what it said on its way out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "process/process.h"

namespace vdktest {

// Waits until path exists, until child ends, or until timeout has passed.
// Returns "" once path exists; otherwise why it does not: the child's end
// (its status and captured standard error; child has then been waited for
// and is reset) or the time-out.
std::string AwaitPathOrExit(std::optional<process::Process>& child,
                            const std::filesystem::path& path, std::chrono::seconds timeout);

}  // namespace vdktest
