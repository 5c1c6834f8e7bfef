// The command-output test of the probes: run a tool, test its combined
// output against a pattern.
#include "ctx/ctx.h"
#include "local/device/device.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::device {

errors::Status BaseDevice::regexpTestLogExit(const ctx::Context& c, const RE2& re,
                                             process::Command cmd, std::string_view key,
                                             bool log_exit) {
  const std::string k(key);
  Configuration[k] = false;
  std::vector<std::string> argv = {cmd.name};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  const std::string program = cmd.name;
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();

  std::string output;
  auto run = process::Run(c, std::move(cmd));
  if (run) {
    output = std::move(run->out);
  } else {
    auto exit = errors::As<process::ExitError>(run.error());
    // A child the context killed left an answer cut short: that is a failure
    // to run, not an exit of the tool's own.
    bool killed = errors::Is(run.error(), ctx::Canceled()) ||
                  errors::Is(run.error(), ctx::DeadlineExceeded());
    if (!exit || killed) return errors::Fail(run.error());
    if (log_exit) {
      slog::Default().Warn("Command execution error", logfields::Error(run.error()),
                           slog::Int64("exitStatus", exit->status.code),
                           slog::String("cmd", program), logfields::Strings("args", argv));
    }
    output = exit->out;
  }
  if (!output.empty()) Configuration[k] = RE2::PartialMatch(output, re);
  return {};
}

errors::Status BaseDevice::regexptest(const ctx::Context& c, const RE2& re, process::Command cmd,
                                      std::string_view key) {
  return regexpTestLogExit(c, re, std::move(cmd), key, true);
}

}  // namespace local::device
