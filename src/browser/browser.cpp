/*
 * Runs the refusal checks one after another and, if none applies, starts the opener program with
 * the checked URL as its one argument. The order of the checks decides which error a caller sees.
 */
#include "browser/browser.h"

#include <cstdlib>
#include <string>

#include "process/process.h"
#include "slog/slog.h"
#include "utils/url.h"

namespace browser {
namespace {

bool EnvNonEmpty(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0';
}

}  // namespace

errors::Status OpenURL(std::string_view url) {
  // Logged ahead of the checks, so refused requests leave a trace too.
  slog::Default().Debug("requested to launch browser", slog::String("url", std::string(url)));
  if (EnvNonEmpty(kNoBrowserEnv)) {
    return errors::Fail(errors::New("not launching browser as VDK_NO_BROWSER is set"));
  }
  auto checked = utils::CreateSafeURL(url);
  if (!checked) return errors::Fail(checked.error());
  std::string text = checked->String();
  if (EnvNonEmpty("SSH_CLIENT") || EnvNonEmpty("SSH_TTY")) {
    return errors::Fail(errors::Errorf("tried to open %q from an SSH session", text));
  }
  process::Command cmd;
  cmd.name = std::string(kOpenerProgram);
  cmd.args = {std::move(text)};
  // The opener may print chatter; it must not land in the command's output.
  cmd.stdout_sink = process::Sink::Discard();
  cmd.stderr_sink = process::Sink::Discard();
  auto pid = process::Spawn(std::move(cmd));
  if (!pid) return errors::Fail(pid.error());
  return {};
}

}  // namespace browser
