// The server-access commands beside `vdk ssh` (ssh_cmd.h): the ssh
// configuration block for the user's own ssh (ssh-config), the name check
// that block runs (resolve), the choice of an access method (select-uam),
// the server and project listings, and the command records this platform
// leaves out of its table (ssh-info, putty, winscp). Each body takes the
// command's context and parsed command line, prints on standard output and
// returns its failure for the shell to print. They run on the command's
// thread; resolution inside them may use worker threads of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "client/sdk/server.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/resolver/resolver.h"
#include "sshutils/conf/host.h"
#include "urlparse/urlparse.h"

namespace vdk {

// Writes all of s to fd; fails with the write's error ("write /dev/stdout:
// ...").
errors::Status WriteAllTo(int fd, std::string_view s, std::string_view name = "/dev/stdout");

// ---- ssh-config ----

inline constexpr std::string_view kSSHConfigHeader =
    "# To use Vardeko proxycommand, add this configuration block to your $HOME/.ssh/config\n";
inline constexpr std::string_view kCygwinOnlyOnWindows = "--cygwin is only supported on Windows";

// The ProxyCommand's flags: --config-file, --instance, --team and --account
// with their values when not empty, then "--via" and each bastion.
std::vector<std::string> generateFlags(const cli::Context& cc);
// The path as printed; the Cygwin form is refused on this platform.
errors::Result<std::string> resolveSSHConfigPath(std::string_view path, bool cygwin);
inline constexpr std::string_view kUnwritableMatchValue =
    "%q cannot be written into the Match line of an ssh configuration (no quotes or "
    "backslashes)";
// The executable as the ProxyCommand's first word: in double quotes as the
// block has always shown it, unless the path holds a character that the
// shell treats specially inside double quotes; then shell-quoted.
std::string ProxyCommandExecutable(std::string_view exe);
// The command of the block's "Match exec": the executable, "resolve -q",
// the carried resolve flags and "%h", each word an SSHConfigWord. Fails with
// kUnwritableMatchValue for the executable or a flag word holding a quote or
// backslash. `vdk proxycommand --config` prints its block with it too.
errors::Result<std::string> MatchExecCommand(std::string_view exe,
                                             const std::vector<std::string>& resolve_flags);
// The header and the one Match block: "exec" and the resolve check of the
// host, the ProxyCommand through the bridge, and the bridge's known_hosts
// file. Carried values are shell-quoted and their "%" doubled. Fails with
// kUnwritableMatchValue for the executable or a resolve flag holding a
// quote or backslash.
errors::Result<std::pair<std::string, sshutils::conf::Config>> buildSSHConfig(
    std::string_view exe, std::string_view data_dir, const std::vector<std::string>& resolve_flags,
    const std::vector<std::string>& proxy_flags);
errors::Status SSHConfigFn(const ctx::Context& c, cli::Context& cc);

// ---- resolve ----

// Names the connection planner gives the hops it makes up.
inline constexpr std::string_view kSyntheticHopPrefix = "VARDEKO-SYNTHESIZED-HOP-";
// Quiet mode's exit statuses beyond 0 and 1.
inline constexpr int kExitNoLogin = 126;
inline constexpr int kExitNoNullDevice = 127;
errors::Status ResolveFn(const ctx::Context& c, cli::Context& cc);

// ---- select-uam ----

// "no user access methods available for the target" is ErrNoUserAccessMethods
// and "target server could not be resolved" ErrServerNotResolved (app.h).
// The last resolved name when it names a server, else ErrServerNotResolved.
errors::Result<std::shared_ptr<const local::resolver::ResolvedServer>> lastResolvedServerOrErr(
    const local::resolver::ResolvedServerList& servers);
errors::Status SelectUAMFn(const ctx::Context& c, cli::Context& cc);

// ---- listings ----

inline constexpr std::string_view kNoServersFound = "no servers found";
inline constexpr std::string_view kNoProjectsFound = "no projects found";
// The fixed program path of the terminal connections of the rJSON document.
inline constexpr std::string_view kRjsonSSHCommand = "/usr/local/bin/vdk ssh ";

// One connection of the rJSON document; empty texts are left out.
struct RjsonConnection {
  std::string DisplayName;
  std::string Type;
  std::string ID;
  std::string Name;
  std::string URL;
  std::string CustomCommand;
  std::string TerminalConnectionType;
};
// One connection per "rdp" and "ssh" service of each server, in order.
// team_url is the team's URL with the link scheme already set.
std::vector<RjsonConnection> renderConnections(
    const std::vector<std::shared_ptr<client::sdk::Server>>& servers,
    const urlparse::URL& team_url);
// {"Objects": [...]} with two-space indentation, no final line feed.
errors::Result<std::string> encodeRjson(const std::vector<RjsonConnection>& connections);

// By project name, then host name (bytes).
bool defaultSorter(const client::sdk::Server& a, const client::sdk::Server& b);

errors::Status ListServersFn(const ctx::Context& c, cli::Context& cc);
errors::Status ListServersRjsonFn(const ctx::Context& c, cli::Context& cc);
errors::Status ListProjectsFn(const ctx::Context& c, cli::Context& cc);

// ---- outside this platform's table ----

errors::Status SSHInfoFn(const ctx::Context& c, cli::Context& cc);
errors::Status PuttyFn(const ctx::Context& c, cli::Context& cc);
errors::Status WinSCPFn(const ctx::Context& c, cli::Context& cc);
// The records of the three commands, for a build that enables them.
cli::Command SSHInfoCommand();
cli::Command PuttyCommand();
cli::Command WinSCPCommand();

}  // namespace vdk
