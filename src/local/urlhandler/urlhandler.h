// Links of the program's URL scheme ("vardeko://...") and the tasks that
// carry them out. A link asks for an SSH or RDP session to one server: the
// classic form vardeko://access/ssh?target=web01&via=jump1, or the version 2
// form vardeko://<instance>/t/<team>/a/<target>/<ssh|rdp>?via=... . Parse
// reads and checks a link (no state, no network, nothing written) and makes
// its task; the task then reaches state, clients, the terminal and the user
// through the HelperServices it was given.
//
// Parsing is a pure function, safe from any thread. A task is Init-ed and
// Run once, as the task manager does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "svc/helper/helper.h"
#include "tasks/tasks.h"

namespace local::urlhandler {

inline constexpr std::string_view kScheme = "vardeko";
// The host of the classic form.
inline constexpr std::string_view kClassicHost = "access";
inline constexpr std::string_view kMethodSSH = "ssh";
inline constexpr std::string_view kMethodRDP = "rdp";
// The task status of a running link task.
inline constexpr std::string_view kTaskTitle = "Handling URL";
inline constexpr std::string_view kTaskAction = "parsing";
// The titles of the error dialogs of failed link tasks.
inline constexpr std::string_view kSSHErrorTitle = "SSH URL error";
inline constexpr std::string_view kRDPErrorTitle = "RDP URL error";
// The name pattern of the SSH task's scripts in the temporary directory.
inline constexpr std::string_view kScriptPattern = "vardeko.*.command";

// "invalid URL Scheme" / "supplied Path was not recognized".
const errors::Error& ErrInvalidScheme();
const errors::Error& ErrInvalidPath();
// "no enrolled teams": a link that names no account while none is the
// default.
const errors::Error& ErrNoEnrolledTeams();

// A link as read.
struct parsedURL {
  std::string Team;          // empty: the link names none
  std::string TeamUsername;  // the user the link was made for; empty: any
  std::string Instance;      // host[:port] (classic: also an instance URL)
  std::string Target;
  std::string Method;  // "ssh" or "rdp"
  std::vector<std::string> Bastions;
  bool Debug = false;
  std::string UserAccessMethodB64Encoded;  // the `uam` text as given
  std::optional<client::sdk::UserAccessMethod> SelectedUserAccessMethod;
  bool IsClassic = false;
};

// A link task: a task of the helper's task manager of type TT_HANDLE_URL.
class Handler : public tasks::Task, public svc::helper::TaskTyper {
 public:
  ::helper::TaskType HelperTaskType() const override { return ::helper::TT_HANDLE_URL; }
};

// Reads a link. Fails with the URL parser's error, ErrInvalidScheme,
// ErrInvalidPath, "failed to validate ssh target: <reason>", "Invalid
// Vardeko URL: Path segment must contain 5 parts", "Invalid Vardeko URL:
// /t missing", "Invalid Vardeko URL: /t/<team>/a missing", "unsupported
// method: <m> - either URL is incorrect or client requires an update",
// "'uam' parameter in the url is not encoded properly" / "... not
// formatted properly", or "<name> contains forbidden control characters",
// checked in that order.
errors::Result<parsedURL> ParseURL(std::string_view link);

// The task for a read link, working through svc (which outlives it). Fails
// with "Invalid Vardeko URL: invalid method: <m>" for a method other than
// "ssh" and "rdp".
errors::Result<std::shared_ptr<Handler>> NewHandler(tasks::HelperServices& svc, const parsedURL& u);

// ParseURL, then NewHandler; the first error unchanged, and then no task.
errors::Result<std::shared_ptr<Handler>> Parse(tasks::HelperServices& svc, std::string_view link);

namespace detail {
// The path of the running program (symbolic links resolved); tests
// replace it.
extern std::function<errors::Result<std::string>()> executablePathFn;
// `vdk ssh`'s arguments for a link: "ssh", "--instance" i, "--team" t (each
// when given), "--via" b per bastion, "--uam" u (when given),
// "--via-url-handler", "--", the target. The link's user is not passed.
std::vector<std::string> sshArgs(const parsedURL& u);
// The SSH task's script: "#!/bin/sh", "export VDK_DEBUG=true" when debug,
// then "exec" with the executable and each argument quoted for the shell.
std::string sshScript(const std::string& exe, const std::vector<std::string>& args, bool debug);
// Makes the (just created) file at path executable and writes text into
// it, never through a symbolic link. Fails with the system's error.
errors::Status writeScript(const std::string& path, const std::string& text);
}  // namespace detail

}  // namespace local::urlhandler
