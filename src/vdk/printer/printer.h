// Printing text that came from outside (configuration values, paths, names
// from the service) to standard output without letting it drive the
// terminal: control characters and invalid bytes are shown as escapes.
// Callable from any thread; each call is one write.
#pragma once

#include <string>
#include <string_view>

#include "text/sprintf.h"
#include "text/text.h"

namespace vdk::printer {

// Writes s, escaped (text::EscapeNonGraphic), to standard output.
void SafeWrite(std::string_view s);

// Formats as text::Sprintf, escapes the result and writes it to standard
// output; no line end is added.
template <class... Args>
void SafePrintf(std::string_view format, const Args&... args) {
  SafeWrite(text::Sprintf(format, args...));
}

// Writes s escaped and a line feed to standard output.
void SafePrintln(std::string_view s);

}  // namespace vdk::printer
