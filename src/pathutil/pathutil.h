// Lexical path handling shared by every package that builds, splits or
// compares file paths (the per-user directories, atomic file replacement,
// directory creation, program lookup). Only the text is looked at, never
// the file system. Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pathutil {

// The shortest path that names the same file as path by lexical processing
// alone (symbolic links are not looked at): repeated slashes become one, "."
// elements go, ".." removes the element before it (".." at the start of a
// rooted path is dropped: "/.." is "/"), and a trailing slash goes unless the
// result is "/". An empty result is ".". Never fails.
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);

// The path with its last element (and the slashes around it) removed, not
// cleaned, so that ".." keeps its meaning through symbolic links: "." for a
// bare name, "/" for an element of the root ("a/b/" gives "a", "/x" gives
// "/").
std::string Dir(std::string_view path);

// The last element, trailing slashes ignored: "b" for "a/b/", "/" for a path
// of slashes only, "." for the empty path.
std::string Base(std::string_view path);

}  // namespace pathutil
