// Environment settings this process makes for its own libraries (those
// that read their settings from the environment only), made before main,
// which the programs it starts do not inherit.
#pragma once

#include <string_view>

namespace process {

// Sets key to value in this process's environment when it has no entry for
// key. Children do not inherit it: Environ(), which every child's
// environment starts from, leaves it out, though a command may still name
// the key itself. A value that was there already (the user's) is kept and
// passed on as any other. Only before main or while the process has one
// thread: the environment may not change while other threads read it. Not
// an error when key is set already; a setenv that fails leaves nothing set.
void SetOwnEnvDefault(std::string_view key, std::string_view value);

}  // namespace process
