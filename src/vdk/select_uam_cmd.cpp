// `vdk select-uam NAME`: resolves a target (through optional bastions), lets
// the user choose one of the access methods it offers for SSH or RDP and
// prints the choice as JSON, or with --base64 as the value the hidden --uam
// flag takes, so that a script chooses once and connects many times. With
// --list it prints every suitable method without asking anything.
#include <unistd.h>

#include "base64/base64.h"
#include "client/sdk/errors.h"
#include "jsonw/jsonw.h"
#include "local/browserlauncher/browserlauncher.h"
#include "sysfd/sysfd.h"
#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/interaction/access_method.h"
#include "vdk/server_cmds.h"
#include "vdk/ssh_cmd.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

errors::Result<std::string> IndentedJSON(std::string_view compact) {
  jsonw::Writer w(jsonw::Indented("", "  "));
  w.Raw(compact);
  return w.Finish();
}

// The whole array is built before the single write, so a failure on a later method leaves standard
// output empty instead of holding half a document.
errors::Status listUserAccessMethods(const ctx::Context& c,
                                     std::shared_ptr<const client::sdk::TeamClient> tc,
                                     const std::string& target,
                                     const std::vector<std::string>& bastions,
                                     const client::sdk::RequestOptions& options,
                                     const interaction::UserAccessMethodFilter& filter) {
  auto resolved =
      local::resolver::BulkTargetResolutionWithResolver(c, tc, target, bastions, &options);
  if (!resolved) {
    return errors::Fail(errors::Errorf("bulk target resolution: %w", resolved.error()));
  }
  // Only the last server's methods are listed; those of servers resolved before it are left out.
  auto last = lastResolvedServerOrErr(*resolved);
  if (!last) return errors::Fail(last.error());
  jsonw::Writer w(jsonw::Indented("", "  "));
  w.BeginArray();
  // Counts what passed the filter, because a server may have methods of which none suits the
  // protocol. Zero is then a failure, so a script does not get an empty array with success.
  size_t kept = 0;
  for (const client::sdk::UserAccessMethod& m : (*last)->UserAccessMethods) {
    if (!filter(m)) continue;
    auto json = m.MarshalJSON();
    if (!json)
      return errors::Fail(errors::Errorf("encoding user access methods: %w", json.error()));
    w.Raw(*json);
    ++kept;
  }
  w.EndArray();
  if (kept == 0) return errors::Fail(ErrNoUserAccessMethods());
  auto doc = w.Finish();
  if (!doc) return errors::Fail(errors::Errorf("encoding user access methods: %w", doc.error()));
  return WriteAllTo(STDOUT_FILENO, *doc + "\n");
}

}  // namespace

errors::Result<std::shared_ptr<const local::resolver::ResolvedServer>> lastResolvedServerOrErr(
    const local::resolver::ResolvedServerList& servers) {
  // The order of the tests matters: back() on an empty list is undefined, and the pointer must be
  // non-null before Server is read. On success callers may dereference both without checks of
  // their own.
  if (servers.empty() || !servers.back() || !servers.back()->Server) {
    return errors::Fail(ErrServerNotResolved());
  }
  return servers.back();
}

errors::Status SelectUAMFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  // Parsed first, so that a target that cannot be read fails before any configuration is loaded.
  auto target = parseHostnameAndOptions(cc);
  if (!target) return errors::Fail(target.error());
  if (auto cfg = LoadConfigForSession(c, cc, ui); !cfg) return errors::Fail(cfg.error());
  // The enrolled-team check applies only where a state is available; without one the command goes
  // straight on to the client.
  if (ui.StateAvailable()) {
    auto st = ui.State();
    if (!st) return errors::Fail(st.error());
    if (!(*st)->Current()) return errors::Fail(ErrNoEnrolledTeam());
  }
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());

  // bounded is taken from limits, so limits is a named local that lasts until the resolution below
  // is over.
  const local::resolver::ClientBoundContext limits(c, **tc);
  const ctx::Context& bounded = limits.get();

  interaction::UserAccessMethodFilter filter;
  // Both paths below use the filter, so it has to be set before they part. An empty --protocol is
  // refused like an unknown one.
  if (const std::string protocol = cc.String("protocol"); protocol == "ssh") {
    filter = interaction::SSHUserAccessMethods;
  } else if (protocol == "rdp") {
    filter = interaction::RDPUserAccessMethods;
  } else {
    return errors::Fail(errors::Errorf("invalid --protocol %q: must be one of ssh, rdp", protocol));
  }
  const client::sdk::RequestOptions& options = target->options;
  const std::vector<std::string> bastions = cc.StringSlice("via");
  // Leaves before the browser launcher exists and before the call that settles on one method.
  if (cc.Bool("list")) {
    return listUserAccessMethods(bounded, *tc, target->host, bastions, options, filter);
  }

  local::browserlauncher::DefaultBrowserLauncher browser;
  auto resolved = local::resolver::ResolveTargetsAndUAM(bounded, *tc, target->host, bastions,
                                                        std::nullopt, &options, browser, filter);
  if (!resolved) {
    // A condition still to be met (an access request on its way) is no
    // method to print.
    if (client::sdk::AsConditionalError(resolved.error())) {
      // Status 1 with an empty message lets a script see that there is no choice to use.
      return errors::Fail(cli::ExitNow("", 1));
    }
    return errors::Fail(resolved.error());
  }
  // Run for its check alone: a selection without a resolved last server is refused, and the server
  // itself is not used further.
  if (auto last = lastResolvedServerOrErr(resolved->ResolvedServers); !last) {
    return errors::Fail(last.error());
  }
  if (!resolved->SelectedUserAccessMethod) return errors::Fail(ErrNoUserAccessMethods());
  auto json = resolved->SelectedUserAccessMethod->MarshalJSON();
  if (!json) return errors::Fail(errors::Errorf("encoding user access method: %w", json.error()));
  // Encodes the compact JSON, not the indented form, so that layout spaces do not lengthen the
  // flag's value.
  if (cc.Bool("base64")) return WriteAllTo(STDOUT_FILENO, base64::EncodeStd(*json) + "\n");
  auto doc = IndentedJSON(*json);
  if (!doc) return errors::Fail(errors::Errorf("encoding user access method: %w", doc.error()));
  return WriteAllTo(STDOUT_FILENO, *doc + "\n");
}

}  // namespace vdk
