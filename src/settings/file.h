// Reading a configuration file whole, with a bound on its size.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace settings {

// The whole content of the file at path. Fails with the system's error
// ("open <path>: no such file or directory"; errors::IsErrno finds the
// code), or with "read <path>: file is larger than N bytes" past the
// reader's size limit.
errors::Result<std::string> ReadFile(std::string_view path);

}  // namespace settings
