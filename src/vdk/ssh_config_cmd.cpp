// `vdk ssh-config`: the OpenSSH block a user pastes into their own ssh
// configuration so that plain ssh, scp and sftp reach the team's servers
// through the bridge. For every connection ssh first asks `vdk resolve -q`
// whether the name is a server of the team; only then does the block apply.
// The command only prints.
#include "appdir/appdir.h"
#include "pathutil/pathutil.h"
#include "sshutils/bridge_key.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/writer.h"
#include "text/text.h"
#include "vdk/printer/printer.h"
#include "vdk/server_cmds.h"
#include "vdk/ssh_cmd.h"

namespace vdk {

std::vector<std::string> generateFlags(const cli::Context& cc) {
  std::vector<std::string> out;
  for (std::string_view name : {"config-file", "instance", "team", "account"}) {
    std::string v = cc.String(name);
    if (v.empty()) continue;
    out.push_back("--" + std::string(name));
    out.push_back(std::move(v));
  }
  for (std::string& b : cc.StringSlice("via")) {
    out.push_back("--via");
    out.push_back(std::move(b));
  }
  return out;
}

errors::Result<std::string> resolveSSHConfigPath(std::string_view path, bool cygwin) {
  if (cygwin) return errors::Fail(errors::New(std::string(kCygwinOnlyOnWindows)));
  return sshutils::conf::GetShortPathName(path);
}

std::string ProxyCommandExecutable(std::string_view exe) {
  if (exe.find_first_of("\"$`\\!") != std::string_view::npos) {
    return SSHConfigWord(exe);
  }
  return "\"" + EscapeSSHTokens(exe) + "\"";
}

errors::Result<std::string> MatchExecCommand(std::string_view exe,
                                             const std::vector<std::string>& resolve_flags) {
  // ssh takes the Match command between double quotes and, depending on its
  // version, with or without backslash escapes: a double quote or backslash
  // in it (a single quote is shell-quoted with double quotes) cannot be
  // written so that every ssh reads the same command.
  std::vector<std::string_view> matched{exe};
  matched.insert(matched.end(), resolve_flags.begin(), resolve_flags.end());
  for (std::string_view w : matched) {
    if (SSHConfigWord(w).find_first_of("\"\\") != std::string::npos) {
      return errors::Fail(errors::Errorf(kUnwritableMatchValue, w));
    }
  }
  return SSHConfigWord(exe) + " resolve -q " + SSHConfigWords(resolve_flags) + " %h";
}

errors::Result<std::pair<std::string, sshutils::conf::Config>> buildSSHConfig(
    std::string_view exe, std::string_view data_dir, const std::vector<std::string>& resolve_flags,
    const std::vector<std::string>& proxy_flags) {
  auto match = MatchExecCommand(exe, resolve_flags);
  if (!match) return errors::Fail(match.error());
  auto block = std::make_shared<sshutils::conf::Host>();
  block->Match = sshutils::conf::StringList{"exec", *match};
  block->ProxyCommand =
      ProxyCommandExecutable(exe) + " proxycommand " + SSHConfigWords(proxy_flags) + " %h";
  block->UserKnownHostsFile = sshutils::conf::StringList{
      EscapeSSHTokens(pathutil::Join({std::string(data_dir), sshutils::kProxyCommandKnownHosts}))};
  return std::pair{std::string(kSSHConfigHeader), sshutils::conf::Config{block}};
}

errors::Status SSHConfigFn(const ctx::Context& c, cli::Context& cc) {
  if (cc.Bool("cygwin")) return errors::Fail(errors::New(std::string(kCygwinOnlyOnWindows)));
  auto exe = local::sshto::detail::executablePathFn();
  if (!exe) return errors::Fail(exe.error());
  auto exe_path = resolveSSHConfigPath(*exe, false);
  if (!exe_path) return errors::Fail(exe_path.error());
  auto data = resolveSSHConfigPath(appdir::FromContext(c).Data, false);
  if (!data) return errors::Fail(data.error());
  auto built = buildSSHConfig(*exe_path, *data, flagsToFlags(cc), generateFlags(cc));
  if (!built) return errors::Fail(built.error());
  printer::SafePrintf("%s%s\n", built->first, sshutils::conf::String(built->second));
  return {};
}

}  // namespace vdk
