// Internal to safefile: removal of a directory tree that stands where a new
// file must go.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace safefile::detail {

// Removes path and everything below it. Symbolic links are removed, never
// followed, at any depth, so nothing outside the tree is touched even if the
// tree changes meanwhile. It removes what it can and returns the first error
// (as the system reports it: "unlinkat /d/x: ..."). A path that does not exist
// is not an error. The root, and a path whose last element is "." or "..", are
// refused with "RemoveAll <path>: invalid argument": such a path names a
// directory above the one meant.
errors::Status RemoveAll(std::string_view path);

}  // namespace safefile::detail
