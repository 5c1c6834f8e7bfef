// `vdk ssh` and what the server-access commands share with it: the flags a
// command carries into the ProxyCommand line of the ssh configurations it
// writes or prints, the check of a [user@]server target, the access-method
// value of --user-access-method/--uam, and the launch itself. The launch
// does no network work: it checks the target and bastions, writes a
// short-lived ssh configuration whose one Host block sends the connection
// through `vdk proxycommand`, records the bridge's host key for the host,
// runs the system ssh pointed at that file as a child in the foreground and
// removes the run's files once it has ended.
// Everything here runs on the command's thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/sshto/launcher.h"
#include "local/sshto/target.h"
#include "sshutils/conf/host.h"
#include "vdk/config/config.h"

namespace vdk {

using local::sshto::kAllowInsecureUsernamesEnv;
inline constexpr std::string_view kReducingEnforcement =
    "reducing enforcement of username contents as %s is set\n";
// The line under "single target host expected" when `vdk ssh` was given
// words after the host, as ssh takes a remote command.
inline constexpr std::string_view kRemoteCommandGoesInFlag =
    "the command to run on the server goes in --command, as in: vdk ssh --command 'uptime' "
    "<host>";
// How long a written configuration says it is good for.
inline constexpr std::chrono::seconds kTempSSHConfigLifetime{120};
using local::sshto::kForbiddenUsernameChars;

// The carried flags of the command context: for config-file, instance,
// team, account, print-traffic, log-traffic, sudo-display-name,
// user-access-method, via-url-handler and workload-role, in that order,
// "--<name>" and then the value of each text flag that is not empty (its
// environment value counts) and the name alone of each switch that is on.
// Flags the command does not define are skipped. Nothing is quoted.
std::vector<std::string> flagsToFlags(const cli::Context& cc);

// The [user@]server check, shared with the links of the URL scheme.
using local::sshto::ValidateSSHTarget;

// The access method of --user-access-method (--uam): padded standard base64
// of its compact JSON. None without the flag. Fails with "invalid encoding
// for '--user-access-method' or '--uam' flag", "invalid format for ..." or
// "invalid format for ... flag: decoded to null"; the decoder's own message
// goes only to the log.
errors::Result<std::optional<client::sdk::UserAccessMethod>> decodeUserAccessMethodFlag(
    const cli::Context& cc);

// text with every "%" doubled: OpenSSH expands "%" tokens in ProxyCommand,
// UserKnownHostsFile and Match exec, and a literal "%" must reach the shell
// or the file system unchanged.
std::string EscapeSSHTokens(std::string_view text);

// value as one shell word that also survives ssh's reading of its
// configuration: shell-quoted, "%" doubled, and a backslash that would stand
// right before a closing quote written outside the quotes (ssh checks a
// configuration line's quoting with backslash escapes, the shell does not).
std::string SSHConfigWord(std::string_view value);
// The words joined by single blanks, each an SSHConfigWord.
std::string SSHConfigWords(const std::vector<std::string>& words);

// The ProxyCommand line: the executable, "proxycommand", "--via" and each
// bastion, the carried flags, "--" and the target, each an SSHConfigWord,
// joined by blanks.
std::string ProxyCommandLine(std::string_view executable, const std::vector<std::string>& bastions,
                             const std::vector<std::string>& flags, std::string_view target);

// The one Host block of the temporary configuration for host.
sshutils::conf::Config TempSSHConfig(std::string_view host, std::string proxy_command,
                                     std::string_view known_hosts_path, bool allow_rsa_sha1);

// ssh's whole argument vector: the program, -vvvv when debug, -F and the
// configuration, -L and -R pairs, -t when forced, "--", the target and the
// remote command as one element when there is one.
std::vector<std::string> SSHArgv(const std::string& ssh_path, const std::string& config_path,
                                 std::string_view target,
                                 const local::sshto::SSHCommandOptions& options, bool debug);

// Validates target and bastions, writes the configuration under the "ssh"
// folder of the Data directory of c, runs ssh in the foreground
// (local::sshto::execSSHFn), removes this run's files once it has ended
// (pkistore::RemoveRunFiles) and ends as ssh did (PassOnSSHEnd). Failures
// before ssh runs are logged at error level first. A catchable signal from
// the configuration's writing on ends the run only after the file is gone
// (sigend::InOrder): one before ssh starts keeps it from starting, and one
// while it runs waits for its end.
errors::Status SSHCommandWrapper(const ctx::Context& c, const config::Config& config,
                                 std::string_view target, const std::vector<std::string>& bastions,
                                 const std::vector<std::string>& flags,
                                 const local::sshto::SSHCommandOptions& options);

// The command's result for how ssh ended: success for 0, an immediate exit
// with ssh's code otherwise. A signal that ended ssh ends this process the
// same way when it would not dump core; otherwise (or should it return)
// the exit code is 128 and the signal's number.
errors::Status PassOnSSHEnd(const process::ExitStatus& ended);

// The launch the ssh command calls; its standard value is SSHCommandWrapper.
using SSHCommandWrapperFunc = std::function<errors::Status(
    const ctx::Context&, const config::Config&, std::string_view, const std::vector<std::string>&,
    const std::vector<std::string>&, const local::sshto::SSHCommandOptions&)>;
extern SSHCommandWrapperFunc sshCommandWrapper;

// `vdk ssh [account@]server`.
errors::Status SSHFn(const ctx::Context& c, cli::Context& cc);

// Loads the configuration for a command that reaches servers and sets the
// session's service-login switch from service_auth.enable.
class vdkui;
errors::Result<config::Config> LoadConfigForSession(const ctx::Context& c, const cli::Context& cc,
                                                    vdkui& ui);

}  // namespace vdk
