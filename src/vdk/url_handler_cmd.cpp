/*
 * Opens a session from a URL handed to the command line. prepareURLHandler parses the link, copies
 * its team and instance into the command's flags, and only then builds the session, the
 * configuration and the task, since these read the flags. urlService is what the task sees of the
 * program: configuration, state, team client, error display and a terminal window. Errors go back
 * to the caller and, with few exceptions, also to a desktop notification, as the user may have no
 * terminal in view.
 */
#include "vdk/url_handler_cmd.h"

#include <unistd.h>

#include "logfields/logfields.h"
#include "process/process.h"
#include "slog/slog.h"
#include "terminal/writer.h"
#include "text/shell.h"
#include "text/text.h"
#include "vdk/commands.h"
#include "vdk/printer/printer.h"
#include "vdk/server_cmds.h"
#include "vdk/table_internal.h"

namespace vdk {
namespace {

// Notifies the failure of a step before the task exists, and hands it on.
errors::Error Notified(const ctx::Context& c, errors::Error err) {
  // Hands the error back unchanged, so a caller can notify and fail in a single return statement.
  maybeNotifySend(c, kURLErrorTitle, err.Message());
  return err;
}

// "[a b]": the names as a list prints in the message.
std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

}  // namespace

// The order is the order of preference. OpenTerminal gives any name other than gnome-terminal the
// konsole arguments, so a program with a different syntax needs its own branch there.
const std::vector<std::string>& TerminalPrograms() {
  static const std::vector<std::string> names{"gnome-terminal", "konsole"};
  return names;
}

// Keeps a reference to ui, which must outlive the service.
urlService::urlService(vdkui& ui, std::shared_ptr<const config::Config> conf)
    : ui_(ui), conf_(std::move(conf)) {}

errors::Result<std::shared_ptr<const config::Config>> urlService::GetConfig(const ctx::Context&) {
  return conf_;
}

// A shared_ptr built from an empty owner has a use count of zero, so dropping the last copy does
// not delete the state.
errors::Result<std::shared_ptr<local::state::State>> urlService::GetState(const ctx::Context&) {
  auto st = ui_.State();
  if (!st) return errors::Fail(st.error());
  // The session owns the state; the task only borrows it while ui_ lives.
  return std::shared_ptr<local::state::State>(std::shared_ptr<local::state::State>(), *st);
}

// Ignores both arguments and returns the client of the session that the link's flags already
// selected.
errors::Result<std::shared_ptr<client::sdk::TeamClient>> urlService::TeamClient(
    const ctx::Context&, const std::string&) {
  return ui_.TeamClient(/*allow_forwarding=*/true);
}

errors::Status urlService::ModalError(const ctx::Context& c, const std::string& title,
                                      const std::string& message) {
  // The message may hold the service's texts: escaped for the terminal.
  if (auto st = terminal::Stderr().Printf("error: %s: %s\n", title, message); !st) {
    return st;
  }
  maybeNotifySend(c, title, message);
  return {};
}

errors::Status urlService::OpenTerminal(const ctx::Context& c, const std::string& command,
                                        const std::vector<std::string>& args) {
  // Both terminals take the session command as one string, so the arguments are joined with shell
  // quoting.
  const std::string line = text::ShellJoin(command, args);
  for (const std::string& name : TerminalPrograms()) {
    auto path = process::LookPath(name);
    if (!path) continue;
    process::Command cmd;
    cmd.name = *path;
    if (name == "gnome-terminal") {
      // bash waits for a line at the end, so the window stays open for
      // the user to read what the session printed last.
      cmd.args = {"-x", "bash", "-c", line + " ; read line"};
    } else {
      cmd.args = {"--hold", "-e", line};
    }
    // A terminal that is found but fails to run ends the attempt; the next name is tried only when
    // a program is missing.
    auto ran = process::Run(c, std::move(cmd));
    if (!ran) return errors::Fail(ran.error());
    return {};
  }
  return errors::Fail(errors::New(std::string(kNoTerminalFound) + ListText(TerminalPrograms())));
}

// Best effort: without the program nothing happens, and a failed run is only logged at debug
// level, so it can't hide the error being reported.
void maybeNotifySend(const ctx::Context& c, std::string_view title, std::string_view body) {
  auto path = process::LookPath(kNotifySend);
  if (!path) return;
  process::Command cmd;
  cmd.name = *path;
  cmd.args = {"-u",
              "critical",
              "-a",
              "Vardeko",
              "-i",
              "network-error",
              std::string(title),
              std::string(body)};
  if (auto ran = process::Run(c, std::move(cmd)); !ran) {
    slog::Default().Debug("notify-send failed", logfields::Error(ran.error()));
  }
}

errors::Result<preparedURLHandler> prepareURLHandler(const ctx::Context& c, cli::Context& cc) {
  if (cc.NArg() != 1) return errors::Fail(errors::New(std::string(kURLParameterExpected)));
  auto link = local::urlhandler::ParseURL(cc.Arg(0));
  if (!link) return errors::Fail(Notified(c, link.error()));
  // An empty part of the link leaves the flag as it was.
  if (!link->Team.empty()) {
    if (auto st = cc.Set("team", link->Team); !st) return errors::Fail(Notified(c, st.error()));
  }
  if (!link->Instance.empty()) {
    if (auto st = cc.Set("instance", link->Instance); !st) {
      return errors::Fail(Notified(c, st.error()));
    }
  }
  preparedURLHandler p;
  p.ui = std::make_unique<vdkui>(c, cc);
  auto conf = LoadConfig(c, cc);
  if (!conf) return errors::Fail(Notified(c, conf.error()));
  // The service refers to *p.ui and the task is built on *p.svc. Both live on the heap, so their
  // addresses hold when p is moved to the caller.
  p.svc =
      std::make_unique<urlService>(*p.ui, std::make_shared<const config::Config>(std::move(*conf)));
  auto task = local::urlhandler::NewHandler(*p.svc, *link);
  if (!task) return errors::Fail(Notified(c, task.error()));
  p.task = std::move(*task);
  return p;
}

errors::Status urlHandlerFn(const ctx::Context& c, cli::Context& cc) {
  auto p = prepareURLHandler(c, cc);
  // Not notified again: prepareURLHandler has already done so where it applies.
  if (!p) return errors::Fail(p.error());
  if (auto st = p->task->Init(c); !st) return errors::Fail(Notified(c, st.error()));
  p->task->Run();
  return {};
}

errors::Status RegisterURLHandler() {
  return errors::Fail(errors::New(std::string(kNoURLRegistration)));
}

errors::Status registerURLHandlerFn(const ctx::Context&, cli::Context&) {
  if (auto st = RegisterURLHandler(); !st) return st;
  slog::Default().Info("Successfully registered URL handler.");
  return {};
}

cli::Command RegisterURLHandlerCommand() {
  cli::Command cmd = detail::Leaf("register-url-handler", "Register Vardeko to handle URLs", {},
                                  "register-url-handler", registerURLHandlerFn);
  cmd.Hidden = true;
  return cmd;
}

}  // namespace vdk
