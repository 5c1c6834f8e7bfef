// Command records beside the table: `ssh-info`, which only an application
// built with internal commands has, and `putty` and `winscp`, which a
// platform step of another system adds and this platform leaves out. A
// build that enables them gets the behaviour described here.
#include <unistd.h>

#include "client/sdk/connection_info.h"
#include "client/sdk/resolve.h"
#include "jsonw/jsonw.h"
#include "local/extcmd/extcmd.h"
#include "sysfd/sysfd.h"
#include "vdk/action.h"
#include "vdk/flag/flag.h"
#include "vdk/server_cmds.h"
#include "vdk/ssh_cmd.h"
#include "vdk/table_internal.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

// The features ssh-info asks the service to consider.
const std::vector<std::string>& SSHInfoFeatures() {
  static const std::vector<std::string> f{
      "gateways", "on-demand-users",         "zdq-password-accounts",
      "zdq-mfa",  "zdq-coarse-grain-access", "zdq-fine-grained-access"};
  return f;
}

cli::Flag ViaFlag() {
  return {.Name = "via,bastion",
          .Usage = "Specify hosts to act as bastions (optional)",
          .Kind = cli::FlagKind::kRepeatable};
}

// The launchers of the external clients, from local/extcmd.
using Launcher = decltype(&local::extcmd::PuTTYCommandWrapper);

// The common body of putty and winscp: the target, the configuration and
// the team client, then the launcher, which looks for the client's program
// before it resolves anything: where the client is missing (always on this
// platform) the command ends "Unsupported" before any resolution could ask
// the user to choose or file an access request for a connection that
// cannot be made.
errors::Status ExternalClientFn(const ctx::Context& c, cli::Context& cc, Launcher launch) {
  auto target = parseHostnameAndOptions(cc);
  if (!target) return errors::Fail(target.error());
  vdkui ui(c, cc);
  if (auto cfg = LoadConfigForSession(c, cc, ui); !cfg) return errors::Fail(cfg.error());
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(errors::Errorf("failed to get team client: %w", tc.error()));
  return launch(c, target->host, cc.StringSlice("via"), &target->options, flagsToFlags(cc), *tc);
}

}  // namespace

errors::Status PuttyFn(const ctx::Context& c, cli::Context& cc) {
  return ExternalClientFn(c, cc, local::extcmd::PuTTYCommandWrapper);
}

errors::Status WinSCPFn(const ctx::Context& c, cli::Context& cc) {
  return ExternalClientFn(c, cc, local::extcmd::WinSCPCommandWrapper);
}

errors::Status SSHInfoFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (cc.NArg() != 1) return errors::Fail(errors::New("list-servers takes a single argument"));
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  const client::sdk::RequestOptions none = client::sdk::NewRequestOptions();
  auto resolved = (*tc)->Resolve(c, {cc.Arg(0)}, /*include_user_access_methods=*/false, none);
  if (!resolved) return errors::Fail(resolved.error());
  client::sdk::ConnectionInfoOptions opts;
  opts.Targets.emplace();
  for (const auto& result : resolved->Results) {
    for (const auto& s : result.Servers)
      opts.Targets->push_back(client::sdk::TargetByServerID(s.ID));
  }
  opts.ConnectionType = "ssh";
  opts.ClientFeatures = SSHInfoFeatures();
  auto info = (*tc)->ConnectionInfo(c, opts);
  if (!info) return errors::Fail(info.error());
  auto json = info->MarshalJSON();
  if (!json) return errors::Fail(json.error());
  jsonw::Writer w(jsonw::Indented("", "  "));
  w.Raw(*json);
  auto doc = w.Finish();
  if (!doc) return errors::Fail(doc.error());
  return WriteAllTo(STDOUT_FILENO, *doc + "\n");
}

cli::Command SSHInfoCommand() {
  cli::Flag type{.Name = "type", .Usage = "ssh or rdp", .Required = true};
  std::vector<cli::Flag> flags{type,
                               flag::Team(),
                               flag::Instance(),
                               flag::ConfigFile(),
                               flag::Selector(),
                               flag::Project(),
                               flag::Output()};
  return detail::Leaf("ssh-info", "Dump the ssh-info for a server as JSON", flags, "ssh-info",
                      SSHInfoFn);
}

cli::Command PuttyCommand() {
  return detail::Leaf("putty", "Connect via SSH to an instance using PuTTY",
                      {ViaFlag(), flag::Team(), flag::Instance(), flag::ConfigFile(),
                       flag::Account(), flag::SudoDisplayName()},
                      "putty", PuttyFn);
}

cli::Command WinSCPCommand() {
  return detail::Leaf("winscp", "Connect via SSH to an instance using WinSCP",
                      {ViaFlag(), flag::Team(), flag::Instance(), flag::Account(),
                       flag::ConfigFile(), flag::SudoDisplayName()},
                      "winscp", WinSCPFn);
}

}  // namespace vdk
