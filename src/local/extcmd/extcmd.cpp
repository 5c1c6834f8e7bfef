#include "local/extcmd/extcmd.h"

#include <algorithm>
#include <utility>

#include "base64/base64.h"
#include "client/sdk/client.h"
#include "local/resolver/resolver.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "slog/slog.h"
#include "sshutils/bridge_key.h"
#include "text/sprintf.h"
#include "vdk/interaction/access_method.h"
#include "vdk/interaction/activities.h"

namespace local::extcmd {

namespace detail {

std::function<errors::Result<std::string>()> executablePathFn = process::Executable;

errors::Result<std::string> findpath(const std::vector<std::string>& candidates) {
  const std::string program = candidates.empty() ? std::string() : candidates.back();
  return errors::Fail(
      errors::Errorf(kUnsupportedFormat, program, std::string(client::sdk::detail::BuildOS())));
}

errors::Result<std::string> puttyPath() { return findpath({"PuTTY", "putty.exe"}); }

errors::Result<std::string> winscpPath() { return findpath({"WinSCP", "WinSCP.exe"}); }

std::string proxyKnownHostKey(const ctx::Context& c, const std::string& target) {
  auto key = sshutils::GetProxyCommandHostKey(c, target);
  if (!key) {
    slog::Default().Error("Failed to get proxy command host key", logfields::Error(key.error()));
    return "";
  }
  return (*key)->Public().AuthorizedKey();
}

}  // namespace detail

std::string EscapeArg(std::string_view arg) { return std::string(arg); }

errors::Result<std::string> ResolveAndBuildProxyCommand(
    const ctx::Context& c, std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::ResolveOptions* options, const std::vector<std::string>& extraArgs,
    std::shared_ptr<const client::sdk::ProxyCommandClient> client) {
  auto exe = detail::executablePathFn();
  if (!exe) return errors::Fail(exe.error());

  auto resolved = resolver::ResolveTargetsAndUAM(
      c, std::move(client), target, bastions, std::nullopt, options,
      *vdk::interaction::BrowserLauncher(), vdk::interaction::SSHUserAccessMethods);
  if (!resolved) {
    return errors::Fail(errors::Errorf("failed to resolve targets: %w", resolved.error()));
  }

  std::vector<std::string> args{"proxycommand"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  for (const auto& b : bastions) {
    args.emplace_back("--via");
    args.push_back(b);
  }
  args.emplace_back(target);
  if (resolved->SelectedUserAccessMethod) {
    auto encoded = resolved->SelectedUserAccessMethod->MarshalJSON();
    if (!encoded) {
      return errors::Fail(
          errors::Errorf("failed to marshal user access method: %w", encoded.error()));
    }
    args.emplace_back("--uam");
    args.push_back(base64::EncodeStd(*encoded));
  }

  std::string line = *exe;
  std::replace(line.begin(), line.end(), '\\', '/');
  line += ' ';
  for (const auto& a : args) {
    if (a.empty()) continue;
    line += ' ';
    line += EscapeArg(a);
  }
  return line;
}

errors::Status RunExternalCommand(const ctx::Context& c, const std::string& program,
                                  const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.name = program;
  cmd.args = args;
  cmd.stdout_sink = process::Sink::Inherit();
  cmd.stderr_sink = process::Sink::Inherit();
  auto out = process::Run(c, std::move(cmd));
  if (!out) return errors::Fail(out.error());
  return {};
}

namespace {

// The steps both launchers share: the program, the pinned key, the proxy
// command, then the run with the arguments argsFor builds. A client that
// started and failed is logged under the client's own names and returned:
// reporting it as success would hide a launch that never connected.
errors::Status launch(
    const ctx::Context& c, std::string_view target, const std::vector<std::string>& bastions,
    const client::sdk::RequestOptions* options, const std::vector<std::string>& extraArgs,
    std::shared_ptr<const client::sdk::ProxyCommandClient> client,
    const std::function<errors::Result<std::string>()>& programPath,
    std::string_view failureMessage, std::string_view exeAttr,
    const std::function<std::vector<std::string>(const std::string& hostKey,
                                                 const std::string& proxyCommand)>& argsFor) {
  // The program first: a launch that cannot happen must not make the user
  // choose an access method, file an access request or pin a key.
  auto program = programPath();
  if (!program) return errors::Fail(program.error());
  const std::string hostKey = detail::proxyKnownHostKey(c, std::string(target));
  auto proxy =
      ResolveAndBuildProxyCommand(c, target, bastions, options, extraArgs, std::move(client));
  if (!proxy) return errors::Fail(proxy.error());
  auto args = argsFor(hostKey, *proxy);
  if (auto st = RunExternalCommand(c, *program, args); !st) {
    slog::Default().Error(slog::Message(std::string(failureMessage)), logfields::Error(st.error()),
                          slog::String(std::string(exeAttr), *program),
                          logfields::Strings("command", args));
    return st;
  }
  return {};
}

}  // namespace

errors::Status PuTTYCommandWrapper(const ctx::Context& c, std::string_view target,
                                   const std::vector<std::string>& bastions,
                                   const client::sdk::RequestOptions* options,
                                   const std::vector<std::string>& extraArgs,
                                   std::shared_ptr<const client::sdk::ProxyCommandClient> client) {
  const std::string host(target);
  return launch(
      c, target, bastions, options, extraArgs, std::move(client), detail::puttyPath,
      "Failed to run PuTTY", "puttyExe", [&](const std::string& hostKey, const std::string& proxy) {
        return std::vector<std::string>{
            "-ssh", "-l", std::string(kPuTTYUser), "-hostkey", hostKey, "-proxycmd", proxy, host};
      });
}

errors::Status WinSCPCommandWrapper(const ctx::Context& c, std::string_view target,
                                    const std::vector<std::string>& bastions,
                                    const client::sdk::RequestOptions* options,
                                    const std::vector<std::string>& extraArgs,
                                    std::shared_ptr<const client::sdk::ProxyCommandClient> client) {
  std::string session(target);
  if (session.find('@') == std::string::npos) session = std::string(kWinSCPUser) + "@" + session;
  return launch(c, target, bastions, options, extraArgs, std::move(client), detail::winscpPath,
                "Failed to run WinSCP", "winscpExe",
                [&](const std::string& hostKey, const std::string& proxy) {
                  return std::vector<std::string>{session,
                                                  "/newinstance",
                                                  "/sessionname",
                                                  session,
                                                  "/hostkey",
                                                  hostKey,
                                                  "/rawsettings",
                                                  "SshProt=3",
                                                  "ProxyMethod=5",
                                                  "ProxyTelnetCommand=" + proxy,
                                                  "ProxyLocalCommand=" + proxy};
                });
}

}  // namespace local::extcmd
