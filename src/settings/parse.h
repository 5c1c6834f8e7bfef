// The reader and the printer of the configuration language (HCL version 1):
// Parse turns a text into a tree that keeps every token as written, its
// place and every comment; Print writes a tree back in one canonical layout.
// Stateless functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "settings/ast.h"

namespace settings {

// Deepest nesting of lists and objects the reader accepts; configuration
// files nest two levels, and a bound keeps hostile input off the stack.
inline constexpr int kMaxNesting = 100;

// Reads text into a tree. A text whose first non-blank character is "{" is
// read as the JSON form (its objects become blocks whose keys are quoted
// strings). CR LF reads as LF. Fails with a positioned error (place without
// a file name) for a syntax error, and with the plain error "The argument
// %q at %s was already set. Each argument can only be defined once" for a
// key assigned twice within one block (keys compared as written).
errors::Result<File> Parse(std::string_view text);

// The tree in the canonical layout: two spaces per level, one item per line,
// "=" aligned in runs of one-line assignments on adjacent lines, one blank
// line where the text had one or more (and before items the program added),
// every comment once, no line break after the last line. Printing the tree
// of a printed text gives that text again.
std::string Print(const File& file);

}  // namespace settings
