// Lexical path cleaning shared by the packages that build or compare file
// paths (the per-user directories, atomic file replacement). Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace appdir {

// The shortest path that names the same file as path by lexical processing
// alone (symbolic links are not looked at): repeated slashes become one, "."
// elements go, ".." removes the element before it (".." at the start of a
// rooted path is dropped: "/.." is "/"), and a trailing slash goes unless the
// result is "/". An empty result is ".". Never fails.
std::string CleanPath(std::string_view path);

}  // namespace appdir
