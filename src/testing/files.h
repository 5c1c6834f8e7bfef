// Whole-file helpers for setting up and checking test fixtures. Call them
// from any thread; failures are recorded on the running test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vdktest {

// Writes bytes to path, replacing any file there, and gives it exactly this
// mode (the umask does not apply, nor the mode an old file had). Missing
// parent directories are made 0700, private like the program's own. On
// failure records a fatal test failure (so ASSERT_NO_FATAL_FAILURE can stop
// the test) and leaves whatever was written.
void WriteFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole content of path. On failure records a test failure and returns
// "". To test that a file is absent, use std::filesystem::exists instead.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace vdktest
