// The command table: enrolment and accounts, configuration, server access,
// recordings, support and utilities (the vault, checkout, Kubernetes and
// workload families are in table_vault.cpp).
#include <algorithm>

#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/commands.h"
#include "vdk/flag/flag.h"
#include "vdk/proxycommand_cmd.h"
#include "vdk/rdp_cmd.h"
#include "vdk/server_cmds.h"
#include "vdk/session_logs_cmd.h"
#include "vdk/ssh_cmd.h"
#include "vdk/table_internal.h"
#include "vdk/url_handler_cmd.h"
#include "version/version.h"

namespace vdk {
namespace detail {

// Name is what the user types and label is what the wrapper in CliAction gets; the two may differ,
// as with verify, which runs under "log-verify".
cli::Command Leaf(std::string name, std::string usage, std::vector<cli::Flag> flags,
                  std::string label, Body body) {
  // Fields not set here keep their defaults. Callers that need ArgsUsage, UsageText, Hidden or
  // Subcommands build the command first and assign them on the returned value.
  cli::Command c{.Name = std::move(name), .Usage = std::move(usage)};
  c.Flags = std::move(flags);
  c.Action = CliAction(std::move(label), std::move(body));
  return c;
}

// Leaves Action and Flags at their defaults. A command that has subcommands and also does
// something when called by itself, such as config, is built with Leaf and gets its Subcommands
// assigned afterwards.
cli::Command Parent(std::string name, std::string usage, std::vector<cli::Command> subs) {
  cli::Command c{.Name = std::move(name), .Usage = std::move(usage)};
  c.Subcommands = std::move(subs);
  return c;
}

// Sets neither Kind nor Value, so a flag that needs a default is written out in place instead, as
// "protocol" with "ssh" and "format" with "json" are.
cli::Flag Text(std::string name, std::string usage) {
  return {.Name = std::move(name), .Usage = std::move(usage)};
}

// A short form goes into the same string after a comma: "yes,y" declares --yes with y as its
// alias.
cli::Flag Switch(std::string name, std::string usage) {
  return {.Name = std::move(name), .Usage = std::move(usage), .Kind = cli::FlagKind::kSwitch};
}

// ssh-config declares a flag with these same names by hand, because there the bastions apply to
// all connections and the help text has to say so. A change to the names has to be made in both
// places.
cli::Flag Via() {
  return {.Name = "via,bastion",
          .Usage = "Specify hosts to act as bastions (optional)",
          .Kind = cli::FlagKind::kRepeatable};
}

}  // namespace detail

namespace {

using detail::Leaf;
using detail::Parent;
using detail::Switch;
using detail::Text;
using detail::Via;
namespace flag = vdk::flag;

// Shown as the argument usage of resolve and select-uam. The view points at a string literal, so
// it stays valid for the whole run.
constexpr std::string_view kTargetArgs = "HOSTNAME | IDENTIFIER";

// kSwitchTrue is the kind for a switch that is on unless turned off, matching the "default: true"
// in the help. Both enroll and fleet enroll take it.
cli::Flag DefaultTeam() {
  return {.Name = "default",
          .Usage = "Set new Team as default (default: true)",
          .Kind = cli::FlagKind::kSwitchTrue};
}

// Shared by session-logs verify and export, so both describe the switch in the same words.
cli::Flag Stdin() {
  return Switch("stdin", "Instead of reading session data from a file, read from stdin");
}

// The order of this list doesn't reach the user: Commands picks entries by name and NewApp sorts
// them. A command added here appears in the app only once its name is also in one of the lists in
// Commands.
std::vector<cli::Command> AccountCommands() {
  using flag::ConfigFile, flag::Instance, flag::Team;
  // Built ahead of the list because BashComplete has to be set on the finished command; the braced
  // list below then copies it, completion included.
  cli::Command use = Leaf("use", "Set an enrolled team as the current default",
                          {Instance(), ConfigFile()}, "use", UseFn);
  use.BashComplete = CliTabComplete("use", TabCompleteTeamNames);
  // The output flags are appended one at a time, after the config file and selector flags, and
  // keep their own order.
  std::vector<cli::Flag> list_teams{ConfigFile(), flag::Selector()};
  for (cli::Flag& f : flag::OutputFlags()) list_teams.push_back(std::move(f));
  return {
      Leaf("enroll", "Enroll this Client into a Team",
           {DefaultTeam(), Text("url", "URL to Vardeko instance (default: Vardeko's public SaaS)"),
            Team(), ConfigFile(),
            Switch("force", "Enroll client even if duplicate detected (default: false)")},
           "enroll", EnrollFn),
      Leaf("unenroll", "Remove this enrolled client from Vardeko",
           {Switch("yes,y", "Automatically answer Yes to any prompts"), Team(), Instance(),
            ConfigFile(), Switch("all", "Remove all team enrollments from this client")},
           "unenroll", UnenrollFn),
      Leaf("login", "If logged out, create a new session", {Team(), Instance(), ConfigFile()},
           "login", LoginFn),
      Leaf("logout", "Logout from current session", {Team(), Instance(), ConfigFile()}, "logout",
           LogoutFn),
      use,
      Leaf("list-teams", "List the teams this client is configured to be able to use", list_teams,
           "list-teams", ListTeamsFn),
      Leaf("dash", "Open your team's Dashboard", {Team(), Instance(), ConfigFile()}, "dash",
           DashFn),
      Leaf("device-info", "Print device-info as JSON", {}, "device-info", DeviceInfoFn),
      Leaf("version", "Print detailed version information", {}, "version", VersionFn),
  };
}

// config acts on its own and also has a subcommand: `vdk config` runs ConfigFn, while `vdk config
// edit` runs EditConfigFn. That is why it starts as a Leaf and not as a Parent.
cli::Command ConfigCommand() {
  cli::Command edit =
      Leaf("edit", "Edit the config file in an external editor", {}, "edit", EditConfigFn);
  edit.UsageText =
      "This will edit the config file using the EDITOR env var if set, defaulting to nano if "
      "available, or notepad on windows.";
  cli::Command config =
      Leaf("config", "Get and set vdk configuration",
           {flag::ConfigFile(), Switch("append", "Add a value to an array")}, "config", ConfigFn);
  config.BashComplete = CliTabComplete("config", TabCompleteTeamNames);
  // Stores a copy of edit, so its UsageText has to be set before this line; a later change to the
  // local would not show in the table.
  config.Subcommands = {edit};
  return config;
}

// The internal switch changes only ssh and proxycommand here, which gain three traffic flags. The
// set of commands returned is the same either way.
std::vector<cli::Command> ServerAccessCommands(bool internal) {
  using flag::Account, flag::ConfigFile, flag::Instance, flag::SudoDisplayName, flag::Team,
      flag::UserAccessMethod, flag::ViaURLHandler, flag::WorkloadRole;
  // Stays empty unless internal is set, so the two inserts below can run unconditionally and then
  // add nothing.
  std::vector<cli::Flag> traffic;
  if (internal) {
    traffic = {flag::PrintTrafficInternal(), flag::LogTrafficInternal(),
               flag::LogTrafficTextInternal()};
  }
  std::vector<cli::Flag> ssh_flags{Via(),
                                   Team(),
                                   Instance(),
                                   ConfigFile(),
                                   flag::LocalPortForward(),
                                   flag::RemotePortForward(),
                                   flag::RemoteCommand(),
                                   flag::ForceTTY(),
                                   Account(),
                                   SudoDisplayName(),
                                   UserAccessMethod(),
                                   ViaURLHandler(),
                                   WorkloadRole()};
  ssh_flags.insert(ssh_flags.end(), traffic.begin(), traffic.end());
  // Close to the ssh list, but without the port forwarding, remote command and TTY flags, and with
  // a config switch that prints configuration instead of connecting. A flag meant for both
  // commands has to be added to both lists.
  std::vector<cli::Flag> proxy_flags{
      Team(),
      Instance(),
      ConfigFile(),
      Via(),
      Switch("config", "Print configuration to be added to ~/.ssh/config and exit"),
      Account(),
      SudoDisplayName(),
      UserAccessMethod(),
      ViaURLHandler(),
      WorkloadRole()};
  proxy_flags.insert(proxy_flags.end(), traffic.begin(), traffic.end());

  // The help of --quiet promises scripts an exit status: 0 when the target resolves, non-zero
  // otherwise. ResolveFn therefore has to return an error for a target it can't resolve.
  cli::Command resolve =
      Leaf("resolve",
           "Resolves a single server matching the hostname or resolvable identifier specified",
           {Switch("quiet,q",
                   "Only fatal warnings will be output on stderr.\n\texit status will be 0 if the "
                   "target could be resolved, non-zero otherwise"),
            Team(), Instance(), ConfigFile(), SudoDisplayName()},
           "resolve", ResolveFn);
  resolve.ArgsUsage = kTargetArgs;
  // First half of a two-step connection: with --base64 the output is what `vdk proxycommand --uam`
  // takes. The cygwin switch of ssh-config prints a configuration built on this pair, so its flags
  // and output format have to stay in step with proxycommand.
  cli::Command select_uam = Leaf(
      "select-uam",
      "Resolves a target and prompts to select a user access method, outputting the result (use "
      "--base64 for vdk proxycommand --uam, or --list to output all available methods without "
      "prompting)",
      {Team(),
       Instance(),
       ConfigFile(),
       Via(),
       {.Name = "protocol",
        .Usage = "Protocol to resolve access methods for: ssh or rdp",
        .Value = "ssh"},
       Switch("base64",
              "Encode output as base64 instead of plain JSON (required for vdk proxycommand "
              "--uam)"),
       Switch("list",
              "List all available user access methods as a JSON array instead of prompting for "
              "a selection (ignores --base64)"),
       Account(),
       SudoDisplayName(),
       WorkloadRole()},
      "select-uam", SelectUAMFn);
  select_uam.ArgsUsage = kTargetArgs;

  // Names the output flags one by one instead of appending OutputFlags(), which lets WorkloadRole
  // sit between Columns and RawOutput.
  std::vector<cli::Flag> list_servers{Team(),           Instance(),      ConfigFile(),
                                      flag::Selector(), flag::Project(), flag::Output(),
                                      flag::Columns(),  WorkloadRole(),  flag::RawOutput()};
  // A copy of the common selector flag with its own default: without --selector, list-projects
  // asks for "assigned=true". Only the copy is changed, so list-servers keeps the selector's usual
  // default.
  cli::Flag assigned = flag::Selector();
  assigned.Value = "assigned=true";
  std::vector<cli::Flag> list_projects{Team(), Instance(), ConfigFile(), assigned};
  for (cli::Flag& f : flag::OutputFlags()) list_projects.push_back(std::move(f));

  // The team and instance flags are there for prepareURLHandler, which fills them through cc.Set
  // from the parts of the link. Their names must match the strings used there. They are hidden
  // because the link, not the user, supplies them.
  cli::Command url_handler = Leaf(
      "_url_handler", "", {{.Name = "team", .Hidden = true}, {.Name = "instance", .Hidden = true}},
      "_url_handler", urlHandlerFn);
  url_handler.Hidden = true;

  return {
      Leaf("ssh", "Connect via SSH to an instance", ssh_flags, "ssh", SSHFn),
      Leaf("ssh-config", "Print an OpenSSH client configuration that utilizes vdk proxycommand",
           {Team(),
            Instance(),
            ConfigFile(),
            {.Name = "via,bastion",
             .Usage = "Specify bastions to be used for all Vardeko SSH connections",
             .Kind = cli::FlagKind::kRepeatable},
            Switch("cygwin",
                   "Output a cygwin-compatible configuration using the two-phase select-uam "
                   "ProxyCommand (Windows only)")},
           "ssh-config", SSHConfigFn),
      resolve,
      select_uam,
      Leaf("list-servers", "List servers available in the current team", list_servers,
           "list-servers", ListServersFn),
      Leaf("list-servers-rjson",
           "List servers available in the current team in Royal TSX JSON format (rJSON)",
           {Team(), Instance(), ConfigFile(), flag::Selector(), flag::Project(), flag::FileName()},
           "list-servers", ListServersRjsonFn),
      Leaf("list-projects", "List projects available in the current team", list_projects,
           "list-projects", ListProjectsFn),
      url_handler,
      Leaf("proxycommand",
           "Used with openssh's ProxyCommand to enable transparent use of vdk with "
           "ssh/scp/sftp/etc",
           proxy_flags, "proxycommand", ProxyCommandFn),
  };
}

// Verify and export, like submit and collect below, have names that say little outside their
// parent, so their labels carry a prefix: "log-export", "support-submit".
std::vector<cli::Command> UtilityCommands() {
  cli::Command verify = Leaf("verify", "Verify that a gateway log file has not been tampered with.",
                             {Stdin()}, "log-verify", logVerifyFn);
  verify.ArgsUsage = "logfile";
  verify.UsageText =
      "\nVerify that a gateway log file has not been tampered with by checking a log file's "
      "cryptographic signatures against\n"
      "the signing keys that a gateway has registered with the Ortelan platform. Logs from an "
      "Ortelan\n"
      "Gateway should not be considered valid unless they can be verified. Note that by default, "
      "the log export command\n"
      "verifies logs unless the --insecure option is used.";
  // Signature checking is the default and --insecure turns it off, so the plain command needs an
  // authenticated client. The meaning of --output depends on --format: a file for json and
  // asciinema, a directory for mkv.
  cli::Command export_cmd = Leaf(
      "export",
      "Convert gateway session logs into a specified format. Valid formats are json, asciinema & "
      "mkv",
      {Stdin(),
       Switch("insecure",
              "\nDo not validate log file signatures. This may print session data that may have "
              "been corrupted by an attacker! Do not\ntrust that log files without valid "
              "signatures are accurate."),
       {.Name = "format", .Usage = "Format to export logs to.", .Value = "json"},
       Text("output",
            "Send output to the specified file instead of stdout for json/asciinema format. Flag "
            "is required for MKV format and value must be a directory path as there can be "
            "multiple output video files.")},
      "log-export", logExportFn);
  export_cmd.ArgsUsage = "logfile";
  export_cmd.UsageText =
      "\nExport session logs to a particular format. Valid formats are:\n"
      "\n"
      "\"json\" prints all captured SSH session data as a raw JSON file. Payloads are base64 "
      "encoded raw bytes.\n"
      "\"asciinema\" exports an asciinema recording for video playback.\n"
      "\"mkv\" exports an RDP recording for video playback.\n"
      "\n"
      "By default, exporting logs also verifies the log's signature with the Ortelan platform for "
      "integrity.\n"
      "This requires an authenticated client. If you wish to view logs without verifying the "
      "signature or authenticating your\n"
      "client, you may use the --insecure option.";

  cli::Command bash =
      Leaf("bash", "Setup bash auto-complete for vdk", {}, "bash", SetupBashAutocomplete);
  bash.UsageText = "This will setup autocompletion for use with the bash shell";
  cli::Command zsh =
      Leaf("zsh", "Setup zsh auto-complete for vdk", {}, "zsh", SetupZshAutocomplete);
  zsh.UsageText = "This will setup autocompletion for use with the zsh shell";

  cli::Command env =
      Leaf("env", "Print useful information about the local client", {}, "env", EnvFn);
  // Hiding sets only this field; the command is still looked up by name in Commands and stays in
  // the app.
  env.Hidden = true;

  return {
      Parent("session-logs", "Manage gateway session logs", {verify, export_cmd}),
      Parent(
          "support", "Collect local system information for Vemo support",
          {Leaf("submit", "Submit diagnostic data to Vemo Support", {}, "support-submit",
                SupportSubmitFn),
           Leaf("collect", "Collect diagnostic data into a zip file for the Vemo Support", {},
                "support-collect", SupportCollectFn)}),
      Parent("autocomplete", "Commands to setup autocomplete for a given shell", {bash, zsh}),
      env,
  };
}

// The nested enroll can share its name with the top-level enroll because Find compares only the
// names of the commands in the list it is given and never looks into Subcommands.
cli::Command FleetCommand() {
  cli::Command fleet =
      Parent("fleet", "Fleet management sub-commands",
             {Leaf("enroll", "Enroll this Client into a Team with an Enrollment Policy Token",
                   {DefaultTeam(), Text("token", "The secret token with which to enroll."),
                    flag::TokenFile()},
                   "enroll", FleetEnrollFn)});
  fleet.Hidden = true;
  return fleet;
}

// Returns a copy of the first command with this exact Name and leaves cmds untouched. Aliases and
// short names are not compared, so "k8s" would not find "kubernetes".
cli::Command Find(std::vector<cli::Command>& cmds, std::string_view name) {
  for (cli::Command& c : cmds) {
    if (c.Name == name) return c;
  }
  // A command with an empty Name means not found; Commands tests for exactly that before it turns
  // to the vault list.
  return {};
}

// The platform hook: nothing to add here.
std::vector<cli::Command> AddPlatformSpecificCommands(std::vector<cli::Command> cmds) {
  return cmds;
}

}  // namespace

// Gathers the commands of all builders, then picks them by name, so the two name lists decide what
// the app offers. A builder's entry that neither list names is left out, and each listed name
// needs a builder behind it, or a nameless command goes into the result.
std::vector<cli::Command> Commands(bool internal) {
  std::vector<cli::Command> pool;
  // Takes its vector by value, so moving the elements out empties only the lambda's own copy.
  auto add = [&pool](std::vector<cli::Command> cs) {
    for (cli::Command& c : cs) pool.push_back(std::move(c));
  };
  add(AccountCommands());
  add({ConfigCommand()});
  add(ServerAccessCommands(internal));
  add({NewCommandRDP(), FleetCommand()});
  add(UtilityCommands());
  // Kept apart from pool and searched second. For "ad", Find(pool) returns an empty command and
  // Find(vault) supplies the real one; for a name present in both, the entry in pool would win.
  std::vector<cli::Command> vault = detail::VaultCommands();
  std::vector<cli::Command> out;
  for (std::string_view name : {"ad",
                                "server-accounts",
                                "autocomplete",
                                "config",
                                "device-info",
                                "enroll",
                                "unenroll",
                                "ssh",
                                "ssh-config",
                                "resolve",
                                "select-uam",
                                "list-servers",
                                "list-servers-rjson",
                                "list-teams",
                                "list-projects",
                                "use",
                                "dash",
                                "login",
                                "logout",
                                "version",
                                "env",
                                "_url_handler",
                                "fleet",
                                "rdp",
                                "support",
                                "proxycommand"}) {
    cli::Command c = Find(pool, name);
    if (c.Name.empty()) c = Find(vault, name);
    out.push_back(std::move(c));
  }
  // The hook sits between the two lists, so commands added by a platform come after the first
  // group and before session-logs. NewApp sorts afterwards, which leaves this order visible only
  // to direct callers of Commands.
  out = AddPlatformSpecificCommands(std::move(out));
  for (std::string_view name : {"session-logs", "kubernetes", "secrets", "checkin",
                                "list-checked-out-resources", "workload", "saas"}) {
    cli::Command c = Find(pool, name);
    if (c.Name.empty()) c = Find(vault, name);
    out.push_back(std::move(c));
  }
  if (internal) {
    out.push_back(SSHInfoCommand());
  }
  return out;
}

// Puts the app together from the table and the handlers. The commands must be assigned before the
// sort below, which works on app.Commands in place.
cli::App NewApp(bool internal) {
  cli::App app;
  app.Name = std::string(kAppName);
  app.Usage = std::string(kAppUsage);
  std::string v = version::Version() + " " + version::BuildProfile();
  // Trims the joined version text. If BuildProfile is empty, "1.2" becomes "1.2 " with b = 0 and e
  // = 2, and substr(0, 3) gives "1.2" back. If both parts are empty, only the space remains, b is
  // npos and the version is empty.
  size_t b = v.find_first_not_of(" \t\n");
  size_t e = v.find_last_not_of(" \t\n");
  app.Version = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  app.EnableBashCompletion = true;
  app.Commands = Commands(internal);
  // Sorts the top level only; subcommands keep the order of their builders. Names compare by
  // character code, so "_url_handler" comes before the lower-case names, and "ssh" before
  // "ssh-config" as its prefix. Equal names would keep their order from Commands.
  std::stable_sort(app.Commands.begin(), app.Commands.end(),
                   [](const cli::Command& a, const cli::Command& b) { return a.Name < b.Name; });
  app.ExitErrHandler = HandleCLIError;
  app.CommandHelp = CommandHelp;
  return app;
}

}  // namespace vdk
