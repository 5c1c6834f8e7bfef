// `vdk _url_handler <link>`: one link of the program's URL scheme run in the
// foreground of a command-line process, without the helper service. The
// link's team and instance choose the session's account; the link task
// reaches state, client and configuration through the session, reports
// failures on standard error and as a desktop notification ("notify-send"),
// and opens its terminal by starting "gnome-terminal" or "konsole" itself.
// Also the record of `register-url-handler`, which this platform leaves out
// of its table and whose registration always refuses.
//
// Everything runs on the command's thread, except the link task's own
// worker, which calls the urlService from that worker thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/urlhandler/urlhandler.h"
#include "tasks/tasks.h"
#include "vdk/config/config.h"
#include "vdk/vdkui.h"

namespace vdk {

// The notification title of a link that cannot be run.
inline constexpr std::string_view kURLErrorTitle = "Vardeko Error";
inline constexpr std::string_view kNotifySend = "notify-send";
inline constexpr std::string_view kURLParameterExpected = "error: Single URL parameter expected";
inline constexpr std::string_view kNoTerminalFound = "No Terminal Found. Please install one of: ";
inline constexpr std::string_view kNoURLRegistration =
    "This platform does not support CLI registration of the URL handler";

// The terminal programs tried, in order.
const std::vector<std::string>& TerminalPrograms();

// The command line's own services for a link task.
class urlService final : public tasks::HelperServices {
 public:
  // The caller keeps ui alive until the task using this service is gone.
  urlService(vdkui& ui, std::shared_ptr<const config::Config> conf);

  // The session's configuration, loaded when the command started; never fails.
  errors::Result<std::shared_ptr<const config::Config>> GetConfig(const ctx::Context& c) override;
  // The session's account state (loaded once, the link's team and instance
  // as hints); fails as vdkui::State does.
  errors::Result<std::shared_ptr<local::state::State>> GetState(const ctx::Context& c) override;
  // "error: <title>: <message>" on standard error, then a notification.
  // Fails only when standard error cannot be written.
  errors::Status ModalError(const ctx::Context& c, const std::string& title,
                            const std::string& message) override;
  // Starts the first terminal program found on PATH with the shell-quoted
  // command line and waits for it. Fails with that program's failure, or
  // with "No Terminal Found. Please install one of: [gnome-terminal
  // konsole]" when neither is there.
  errors::Status OpenTerminal(const ctx::Context& c, const std::string& command,
                              const std::vector<std::string>& args) override;
  // The session's team client (a trust-forwarded token allowed); the id is
  // not used, the flags chose the account.
  errors::Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(
      const ctx::Context& c, const std::string& account_id) override;

 private:
  vdkui& ui_;
  std::shared_ptr<const config::Config> conf_;
};

// Runs "notify-send" with the title and body when it is on PATH, and waits
// for it; its outcome is ignored. Nothing happens without it.
void maybeNotifySend(const ctx::Context& c, std::string_view title, std::string_view body);

// A prepared link: the session, its services and the task, destroyed in
// the reverse order (the task first: it joins its worker).
struct preparedURLHandler {
  std::unique_ptr<vdkui> ui;
  std::unique_ptr<urlService> svc;
  std::shared_ptr<local::urlhandler::Handler> task;
};
// Reads the one argument as a link, sets --team and --instance from it,
// and makes the session, configuration and task. Fails with
// kURLParameterExpected (no notification) or, after notifying, with the
// link's, the flags', the configuration's or the task's error.
errors::Result<preparedURLHandler> prepareURLHandler(const ctx::Context& c, cli::Context& cc);
// The command's body: the link's task run to its end. A failure of the
// link's work has been reported by the task and is no failure of the command.
errors::Status urlHandlerFn(const ctx::Context& c, cli::Context& cc);

// Always fails with kNoURLRegistration on this platform.
errors::Status RegisterURLHandler();
errors::Status registerURLHandlerFn(const ctx::Context& c, cli::Context& cc);
// The hidden `register-url-handler` record, left out of this platform's table.
cli::Command RegisterURLHandlerCommand();

}  // namespace vdk
