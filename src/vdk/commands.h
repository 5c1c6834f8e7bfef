// The bodies of the commands this package holds itself: the hidden `env`,
// `autocomplete bash|zsh`, `config` and `config edit`, and the stand-in
// body of commands whose subsystems this build does not have yet. Each takes
// the command's context (per-user directories in it) and the parsed command
// line, prints on standard output, and returns its failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "client/sdk/selectable.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "vdk/config/config.h"

namespace vdk {

// `env [NAME]`: the four per-user directories, or the one named
// (case-insensitive, blanks trimmed). An unknown name is an exit error
// "no env variable %+q" with code 1.
errors::Status EnvFn(const ctx::Context& c, cli::Context& cc);

// `support collect`: gathers this computer's diagnostics and copies the
// archive into the working directory. `support submit`: loads the
// configuration (its failure is returned first), gathers and uploads
// through the configured forward proxy. Both return the run's failure.
errors::Status SupportCollectFn(const ctx::Context& c, cli::Context& cc);
errors::Status SupportSubmitFn(const ctx::Context& c, cli::Context& cc);

// `autocomplete bash` and `autocomplete zsh`: write the completion script
// into the Data directory and, after asking, append its activation to the
// shell's start-up file in the home directory, making that file when it is
// missing; a file that already holds the activation is left as it is.
// Fails when the start-up file cannot be read, made or written.
errors::Status SetupBashAutocomplete(const ctx::Context& c, cli::Context& cc);
errors::Status SetupZshAutocomplete(const ctx::Context& c, cli::Context& cc);

inline constexpr std::string_view kBashCompletionFile = "vdk_bash_autocomplete";
inline constexpr std::string_view kZshCompletionFile = "vdk_zsh_autocomplete";
// The script files' text.
std::string_view BashCompletionScript();
std::string_view ZshCompletionScript();
// The block appended to the start-up file for a script at path; the path
// is quoted for the shell.
std::string ActivationBlock(std::string_view script_path);

// `version`: the version, the build's toolchain, OS and architecture and
// the log directory, all on standard error.
errors::Status VersionFn(const ctx::Context& c, cli::Context& cc);

// The enrolment token of `fleet enroll`: padded base64url text of a JSON
// object whose "u" is the instance URL and whose "s" is, again as padded
// base64url, a JSON object of the secret ("s") and the team name ("t").
// Missing members read as empty, others are ignored.
struct EnrollmentToken {
  std::string Secret;
  std::string Team;
  std::string URL;
};
// Fails with the base64 decoder's error of either layer, or with an error
// that gives only the position of malformed JSON (never its text, which may
// be the secret).
errors::Result<EnrollmentToken> parseClientEnrollmentToken(std::string_view text);
// The token in the file at path, blanks at both ends trimmed. A missing file
// is logged at debug level and its error returned; the file is not removed.
errors::Result<EnrollmentToken> loadEnrollmentToken(std::string_view path);

// The enrolment and account commands. Each fails with the error the shell
// prints ("error: %s").
errors::Status EnrollFn(const ctx::Context& c, cli::Context& cc);
errors::Status FleetEnrollFn(const ctx::Context& c, cli::Context& cc);
errors::Status LoginFn(const ctx::Context& c, cli::Context& cc);
errors::Status LogoutFn(const ctx::Context& c, cli::Context& cc);
errors::Status UseFn(const ctx::Context& c, cli::Context& cc);
errors::Status ListTeamsFn(const ctx::Context& c, cli::Context& cc);
errors::Status DashFn(const ctx::Context& c, cli::Context& cc);
errors::Status UnenrollFn(const ctx::Context& c, cli::Context& cc);
errors::Status DeviceInfoFn(const ctx::Context& c, cli::Context& cc);

// One row of `list-teams`, read by label selectors through its JSON keys.
struct teamInfo {
  std::string Team;
  std::string URL;
  std::string ID;
  std::string Username;
  std::string Status;
  client::sdk::Selectable Selectable;  // not in JSON
  static const apiclient::RecordDesc& Descriptor();
};

// `config [section.key [value]]` with --append, and `config edit`.
errors::Status ConfigFn(const ctx::Context& c, cli::Context& cc);
errors::Status EditConfigFn(const ctx::Context& c, cli::Context& cc);
// The names of the enrolled accounts in stored order, the state loaded from
// the Data directory with the command's --instance and --team hints. Fails
// in workload-token mode, or with an exit error "error: %s\n" (code 1) when
// the state cannot be loaded.
errors::Result<std::vector<std::string>> ListTeamNames(const ctx::Context& c,
                                                       const cli::Context& cc);
// The completion of `config` and `use`: the enrolled teams' names as they
// are, one per line (names holding a line break left out), while no
// argument is typed; nothing on failure. The completion scripts take each
// line as one literal word.
void TabCompleteTeamNames(const ctx::Context& c, cli::Context& cc);

// "vdk.conf" in the Config directory of the context.
std::string DefaultConfigPath(const ctx::Context& c);
// The --config-file value made absolute and cleaned, or the default.
errors::Result<std::string> GetConfigPath(const ctx::Context& c, const cli::Context& cc);

// The configuration at GetConfigPath (defaults for what it does not set);
// fails with GetConfigPath's or Load's error.
errors::Result<config::Config> LoadConfig(const ctx::Context& c, const cli::Context& cc);

// The editor program and its leading arguments from EDITOR (else "nano"),
// split by shell rules and found on PATH.
errors::Result<std::pair<std::string, std::vector<std::string>>> FindEditorPathAndArgs();

// Splits text into words as a POSIX shell does, without expansions: blanks
// separate, single quotes keep everything, double quotes keep everything but
// backslash escapes of \ " $ ` and newline, a backslash outside quotes
// escapes the next character. Fails with "unterminated quote" or "trailing
// backslash".
errors::Result<std::vector<std::string>> SplitShellWords(std::string_view text);

// The body of a command whose subsystem this build lacks: fails with
// "vdk <command words> is not available in this build" so that it never
// looks as if it had done something.
errors::Status NotBuilt(const ctx::Context& c, cli::Context& cc);

// The `kubernetes` commands: `list-clusters`, `kubeconfig update` and the
// exec credential plugin `authenticate`.
errors::Status K8sListClustersFn(const ctx::Context& c, cli::Context& cc);
errors::Status K8sKubeconfigUpdateFn(const ctx::Context& c, cli::Context& cc);
errors::Status K8sAuthenticateFn(const ctx::Context& c, cli::Context& cc);
// The default kubeconfig: VDK_KUBECONFIG when it exists (even empty), else
// ~/.kube/config; "" when no home directory can be found.
std::string defaultKubeconfig();

}  // namespace vdk
