#include "vdk/printer/printer.h"

#include <cstdio>

namespace vdk::printer {

void SafeWrite(std::string_view s) {
  std::string out = text::EscapeNonGraphic(s);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void SafePrintln(std::string_view s) {
  std::string out = text::EscapeNonGraphic(s);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vdk::printer
