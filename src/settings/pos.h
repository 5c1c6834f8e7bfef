// Places in a configuration text and the errors that carry one. A place is
// what a reader or a decoder points the user at ("At vdk.conf:3:7: ...").
// Plain values: safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace settings {

// A place in a configuration text. A place whose Line is 0 stands for "no
// place" (a default, or a value set by the program).
struct SourcePos {
  std::string Filename;  // empty in every place the reader produces
  int64_t Offset = 0;    // bytes from the start of the text, 0-based
  int64_t Line = 0;      // 1-based; 0 means no place
  int64_t Column = 0;    // 1-based, counted in bytes

  bool IsValid() const { return Line > 0; }
  // "file:line:column", "line:column" without a file name; for a place
  // without a line, the file name alone, or "-" when that is empty too.
  std::string String() const;

  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// The payload of a positioned error: "At <place>: <inner message>".
struct PositionedError {
  SourcePos Pos;
  errors::Error Err;

  std::string Error() const;
};

// A positioned error at pos whose inner error is err (kept as the cause, so
// errors::Is still reaches it).
errors::Error NewPositionedError(SourcePos pos, errors::Error err);

// When err itself (not a cause of it) is a positioned error whose place has
// no file name, the same error with filename filled in; any other error
// unchanged.
errors::Error WithFilename(const errors::Error& err, const std::string& filename);

}  // namespace settings
