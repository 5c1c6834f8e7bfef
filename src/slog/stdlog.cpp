#include "slog/stdlog.h"

#include <atomic>

namespace slog {
namespace {

std::atomic<int>& LineLevel() {
  static std::atomic<int> level{static_cast<int>(Level::kInfo)};
  return level;
}

}  // namespace

void SetLogLoggerLevel(Level level) { LineLevel().store(static_cast<int>(level)); }

Level LogLoggerLevel() { return static_cast<Level>(LineLevel().load()); }

void PrintLine(std::string_view line, std::source_location where) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  Default().LogAttrs(LogLoggerLevel(), Message(line, where), {});
}

}  // namespace slog
