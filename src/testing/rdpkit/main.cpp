// rdpkit: a test harness of the program's RDP proxy and broker client
// (built with the tests, never installed). Usage: rdpkit COMMAND ARGS...;
// see commands.h. The log goes to stderr at debug level.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "slog/slog.h"
#include "slog/text_handler.h"
#include "testing/rdpkit/commands.h"

int main(int argc, char** argv) {
  slog::SetDefault(
      slog::Logger(std::make_shared<slog::TextHandler>(STDERR_FILENO, slog::Level::kDebug)));
  const std::map<std::string, int (*)(const rdpkit::Args&)> commands = {
      {"broker", rdpkit::Broker},
      {"echo-broker", rdpkit::EchoBroker},
      {"relay", rdpkit::Relay},
      {"view", rdpkit::View},
  };
  if (argc < 2 || !commands.contains(argv[1])) {
    std::fprintf(stderr, "usage: rdpkit COMMAND ARGS...\ncommands:");
    for (const auto& [name, fn] : commands) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  return commands.at(argv[1])(rdpkit::Args(argv + 2, argv + argc));
}
