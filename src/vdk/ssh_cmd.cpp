#include "vdk/ssh_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <tuple>

#include "appdir/appdir.h"
#include "base64/base64.h"
#include "logfields/logfields.h"
#include "pathutil/pathutil.h"
#include "pkistore/pkistore.h"
#include "sigend/sigend.h"
#include "slog/slog.h"
#include "sshutils/bridge_key.h"
#include "sshutils/client_config.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "text/text.h"
#include "timestamp/local.h"
#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/commands.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

bool EnvPresent(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

bool DebugEnabled() {
  const char* v = std::getenv("VDK_DEBUG");
  return v != nullptr && *v != '\0';
}

// While it lives a broken pipe is ignored, as ssh ignores it from its
// start: writes to a closed pipe fail instead, and a SIGPIPE sent to the
// run goes by as it would have for ssh itself.
class IgnoreBrokenPipes {
 public:
  IgnoreBrokenPipes() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    set_ = ::sigaction(SIGPIPE, &ign, &old_) == 0;
  }
  ~IgnoreBrokenPipes() {
    if (set_) ::sigaction(SIGPIPE, &old_, nullptr);
  }
  IgnoreBrokenPipes(const IgnoreBrokenPipes&) = delete;
  IgnoreBrokenPipes& operator=(const IgnoreBrokenPipes&) = delete;

 private:
  struct sigaction old_ {};
  bool set_ = false;
};

constexpr std::string_view kInvalidUAMEncoding =
    "invalid encoding for '--user-access-method' or '--uam' flag";
constexpr std::string_view kInvalidUAMFormat =
    "invalid format for '--user-access-method' or '--uam' flag";

}  // namespace

std::vector<std::string> flagsToFlags(const cli::Context& cc) {
  struct Carried {
    std::string_view name;
    bool is_switch;
  };
  static constexpr std::array<Carried, 10> kCarried{{{"config-file", false},
                                                     {"instance", false},
                                                     {"team", false},
                                                     {"account", false},
                                                     {"print-traffic", true},
                                                     {"log-traffic", false},
                                                     {"sudo-display-name", false},
                                                     {"user-access-method", false},
                                                     {"via-url-handler", true},
                                                     {"workload-role", false}}};
  std::vector<std::string> out;
  for (const Carried& f : kCarried) {
    if (f.is_switch) {
      if (cc.Bool(f.name)) out.push_back("--" + std::string(f.name));
      continue;
    }
    std::string v = cc.String(f.name);
    if (v.empty()) continue;
    out.push_back("--" + std::string(f.name));
    out.push_back(std::move(v));
  }
  return out;
}

errors::Result<std::optional<client::sdk::UserAccessMethod>> decodeUserAccessMethodFlag(
    const cli::Context& cc) {
  const std::string value = cc.String("user-access-method");
  if (value.empty()) return std::nullopt;
  auto raw = base64::DecodeStd(value);
  if (!raw) {
    slog::Default().Error("error decoding base64-encoded user access method JSON",
                          logfields::Error(raw.error()));
    return errors::Fail(errors::New(std::string(kInvalidUAMEncoding)));
  }
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    const errors::Error cause =
        errors::New(doc.is_discarded() ? "invalid JSON"
                                       : "cannot unmarshal " + std::string(doc.type_name()) +
                                             " into a user access method");
    slog::Default().Error("error while unmarshalling user access method json",
                          logfields::Error(cause));
    return errors::Fail(errors::New(std::string(kInvalidUAMFormat)));
  }
  if (doc.is_null()) {
    return errors::Fail(errors::New(std::string(kInvalidUAMFormat) + ": decoded to null"));
  }
  client::sdk::UserAccessMethod method;
  if (auto st = method.UnmarshalJSON(*raw); !st) {
    slog::Default().Error("error while unmarshalling user access method json",
                          logfields::Error(st.error()));
    return errors::Fail(errors::New(std::string(kInvalidUAMFormat)));
  }
  return method;
}

std::string EscapeSSHTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    if (ch == '%') out += '%';
  }
  return out;
}

std::string SSHConfigWord(std::string_view value) {
  // A backslash is only ever inside a quoted part of the shell word, so a
  // quote after it closes that part: close it first and give the backslash
  // escaped, which both readers take as one backslash.
  const std::string quoted = text::ShellQuote(value);
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\'') {
      out += "'\\\\'";
      continue;
    }
    out += quoted[i];
  }
  return EscapeSSHTokens(out);
}

std::string SSHConfigWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += SSHConfigWord(w);
  }
  return out;
}

std::string ProxyCommandLine(std::string_view executable, const std::vector<std::string>& bastions,
                             const std::vector<std::string>& flags, std::string_view target) {
  std::string line = SSHConfigWord(executable) + " proxycommand";
  for (const std::string& b : bastions) line += " --via " + SSHConfigWord(b);
  for (const std::string& f : flags) line += " " + SSHConfigWord(f);
  line += " -- " + SSHConfigWord(target);
  return line;
}

sshutils::conf::Config TempSSHConfig(std::string_view host, std::string proxy_command,
                                     std::string_view known_hosts_path, bool allow_rsa_sha1) {
  auto block = std::make_shared<sshutils::conf::Host>();
  block->Host = sshutils::conf::StringList{std::string(host)};
  if (allow_rsa_sha1) {
    block->HostKeyAlgorithms = sshutils::conf::StringList{"+ssh-rsa"};
    block->PubkeyAcceptedAlgorithms = sshutils::conf::StringList{"+ssh-rsa"};
  }
  block->ProxyCommand = std::move(proxy_command);
  block->UserKnownHostsFile = sshutils::conf::StringList{EscapeSSHTokens(known_hosts_path)};
  return {block};
}

std::vector<std::string> SSHArgv(const std::string& ssh_path, const std::string& config_path,
                                 std::string_view target,
                                 const local::sshto::SSHCommandOptions& options, bool debug) {
  std::vector<std::string> argv{ssh_path};
  if (debug) argv.emplace_back("-vvvv");
  argv.insert(argv.end(), {"-F", config_path});
  for (const std::string& l : options.LocalPortForwards) argv.insert(argv.end(), {"-L", l});
  for (const std::string& r : options.RemotePortForwards) argv.insert(argv.end(), {"-R", r});
  if (options.ForceTTY) argv.emplace_back("-t");
  argv.insert(argv.end(), {"--", std::string(target)});
  if (!options.RemoteCmd.empty()) argv.push_back(options.RemoteCmd);
  return argv;
}

errors::Status SSHCommandWrapper(const ctx::Context& c, const config::Config& config,
                                 std::string_view target, const std::vector<std::string>& bastions,
                                 const std::vector<std::string>& flags,
                                 const local::sshto::SSHCommandOptions& options) {
  const slog::Logger log = slog::Default();
  IgnoreBrokenPipes as_ssh_does;
  const bool relaxed = EnvPresent(kAllowInsecureUsernamesEnv);
  if (relaxed) {
    (void)terminal::Stderr().Printf(kReducingEnforcement, kAllowInsecureUsernamesEnv);
  }
  if (auto st = ValidateSSHTarget(target, relaxed); !st) {
    log.Error("destination is not a valid server name", logfields::Error(st.error()),
              slog::String("destination", std::string(target)));
    return st;
  }
  for (const std::string& b : bastions) {
    if (auto st = ValidateSSHTarget(b, relaxed); !st) {
      log.Error("bastion is not a valid server name", logfields::Error(st.error()),
                slog::String("destination", b));
      return st;
    }
  }
  auto exe = local::sshto::detail::executablePathFn();
  if (!exe) {
    log.Error("Failed to find vdk executable", logfields::Error(exe.error()));
    return errors::Fail(exe.error());
  }
  auto ssh_path = local::sshto::findSSH(config.SSH.PreferBundledSSH.Value());
  if (!ssh_path) {
    log.Error("Failed to find ssh executable", logfields::Error(ssh_path.error()));
    return errors::Fail(ssh_path.error());
  }
  const std::string data = appdir::FromContext(c).Data;
  auto store = pkistore::NewSSHDiskStore(pathutil::Join({data, "ssh"}));

  const std::string host = std::get<2>(sshutils::SplitUserHost(target));
  const sshutils::conf::Config block =
      TempSSHConfig(host, ProxyCommandLine(*exe, bastions, flags, target),
                    pathutil::Join({data, sshutils::kProxyCommandKnownHosts}),
                    config.SSH.AllowRsaSha1Keys.Value());

  if (auto key = sshutils::GetProxyCommandHostKey(c, host); !key) {
    log.Error("Failed to prepare proxycommand host keys", logfields::Error(key.error()));
    return errors::Fail(key.error());
  }
  // From the configuration's writing to its removal no signal ends this run
  // halfway: until signals are passed on to ssh one is noted and ssh never
  // starts; from then on each reaches ssh (one that comes before ssh has
  // started, as it starts) and this run waits for ssh's end (execSSH). A
  // signal from the terminal goes to ssh's group too and is ssh's to take.
  // ssh alone decides when it ends, so there is no bound. What this run
  // waits on before ssh starts (the store's lock) ends with the signal.
  std::atomic<bool> signalled{false};
  auto [before_ssh, stop] = ctx::WithCancel(c);
  sigend::InOrder in_order(
      [&signalled, stop](int) {
        signalled = true;
        stop();
      },
      {.ordinary = {}, .bound = {}});
  auto remove_run_files = [&log] {
    if (auto st = pkistore::RemoveRunFiles(); !st) {
      log.Debug("Failed to remove this run's ssh files", logfields::Error(st.error()));
    }
  };
  const timestamp::Time expires = timestamp::Local(timestamp::Now().Add(kTempSSHConfigLifetime));
  auto id = store->SSHConfigImport(before_ssh, block, store->ConfigID(), expires);
  if (!id && signalled) {
    remove_run_files();
    return {};
  }
  if (!id) {
    log.Error("Failed to setup temporary ssh config file", logfields::Error(id.error()));
    return errors::Fail(id.error());
  }
  // Signals go to ssh from here on, and what the watch caught before is
  // known: no signal falls between the two.
  std::optional<local::sshto::PassSignalsOn> passing(std::in_place);
  sigend::Watch::Settle();
  // Told to end before ssh started: it never starts.
  if (signalled) {
    passing.reset();
    remove_run_files();
    return {};
  }
  const std::vector<std::string> argv =
      SSHArgv(*ssh_path, store->SSHConfigPathByID(*id), target, options, DebugEnabled());
  const process::ExitStatus ended =
      local::sshto::execSSHFn(*ssh_path, argv, local::sshto::IsBundledSSH(*ssh_path));
  // ssh is gone: a signal now is this run's again.
  passing.reset();
  // ssh has read its configuration long since; a connection that outlives
  // it (a master it left running) belongs to a bridge that removes its own
  // files when it ends.
  remove_run_files();
  return PassOnSSHEnd(ended);
}

errors::Status PassOnSSHEnd(const process::ExitStatus& ended) {
  if (ended.signal != 0) {
    // Ended as ssh did, so that a shell reading the status (a loop stopped
    // by an interrupt) sees what it would have seen of ssh itself; a signal
    // that would dump core here gives its number instead.
    static constexpr int kPlainEnds[] = {SIGHUP, SIGINT, SIGKILL, SIGPIPE, SIGTERM};
    if (std::find(std::begin(kPlainEnds), std::end(kPlainEnds), ended.signal) !=
        std::end(kPlainEnds)) {
      std::fflush(nullptr);
      sigend::EndBy(ended.signal);
    }
    return errors::Fail(cli::ExitNow("", 128 + ended.signal));
  }
  if (ended.code != 0) return errors::Fail(cli::ExitNow("", ended.code));
  return {};
}

SSHCommandWrapperFunc sshCommandWrapper = SSHCommandWrapper;

errors::Result<config::Config> LoadConfigForSession(const ctx::Context& c, const cli::Context& cc,
                                                    vdkui& ui) {
  auto cfg = LoadConfig(c, cc);
  if (!cfg) return errors::Fail(cfg.error());
  ui.ServiceAuth = cfg->ServiceAuth.Enable.Value();
  return cfg;
}

errors::Status SSHFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  auto target = parseHostnameAndOptions(cc);
  if (!target) {
    // "vdk ssh host uptime" is how ssh itself is told a command: say where
    // ours goes.
    if (cc.NArg() > 1 && target.error() == ErrSingleTargetHostExpected()) {
      return errors::Fail(errors::Errorf("%w\n%s", target.error(), kRemoteCommandGoesInFlag));
    }
    return errors::Fail(target.error());
  }
  auto cfg = LoadConfigForSession(c, cc, ui);
  if (!cfg) return errors::Fail(cfg.error());
  const slog::Logger log = slog::Default();
  if (ui.StateAvailable()) {
    auto st = ui.State();
    if (!st) return errors::Fail(st.error());
    if (!(*st)->Current()) return errors::Fail(ErrNoEnrolledTeam());
  } else {
    log.Debug("sshFn without any state");
  }
  const std::vector<std::string> bastions = cc.StringSlice("via");
  log.Debug("v2 SSH Client Enabled", slog::String("target", target->host),
            logfields::Strings("bastions", bastions),
            slog::Bool("usingStateFile", ui.StateAvailable()),
            slog::String("requestOptions",
                         nlohmann::json(target->options.UserAccessMethodFilters)
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  local::sshto::SSHCommandOptions options{
      .RemoteCmd = cc.String("command"),
      .RemotePortForwards = cc.StringSlice("remote-port-forward"),
      .LocalPortForwards = cc.StringSlice("local-port-forward"),
      .ForceTTY = cc.Bool("tty"),
  };
  return sshCommandWrapper(c, *cfg, target->host, bastions, flagsToFlags(cc), options);
}

}  // namespace vdk
