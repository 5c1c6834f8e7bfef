// Shell patterns matched element by element, as the bundle's directory and
// pattern providers list files: "*" and "?" never match "/", "[...]" is a
// character class ("[^...]" or "[!...]" negated, ranges with "-"), "\"
// escapes the next character, and a leading dot is not special, so hidden
// files match too. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace local::diag {

// "syntax error in pattern"
const errors::Error& ErrBadPattern();

// Whether name matches the whole of pattern. Fails with ErrBadPattern for a
// malformed pattern (an unclosed class, a trailing backslash).
errors::Result<bool> Match(std::string_view pattern, std::string_view name);

// The paths matching pattern, in lexical order within each directory. A
// pattern without wildcards gives the path itself when it exists. Nothing
// matching, or a directory that cannot be read, gives an empty list; only a
// malformed pattern fails.
errors::Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace local::diag
