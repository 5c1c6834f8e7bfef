#include "vdk/proxycommand_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "internal/internal.h"
#include "local/proxycommand/bridge.h"
#include "local/proxycommand/logformat.h"
#include "local/sshto/launcher.h"
#include "logfields/logfields.h"
#include "pathutil/pathutil.h"
#include "pkistore/pkistore.h"
#include "sigend/sigend.h"
#include "slog/slog.h"
#include "sshutils/bridge_key.h"
#include "sshutils/conf/writer.h"
#include "stream/fdconn.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/printer/printer.h"
#include "vdk/server_cmds.h"
#include "vdk/ssh_cmd.h"
#include "vdk/vdkui.h"

namespace vdk {

namespace {

constexpr char kConfigHeader[] =
    "# To use Vemo proxycommand, add this configuration block to your $HOME/.ssh/config\n%s\n";
// The carried flags that `resolve` defines too; the Match line may only
// pass those, or `resolve -q` fails and the block never applies.
constexpr std::string_view kResolveFlags[] = {"--config-file", "--instance", "--team",
                                              "--sudo-display-name"};

// The carried switches; every other carried flag is followed by its value.
constexpr std::string_view kCarriedSwitches[] = {"--print-traffic", "--via-url-handler"};

// The carried words of the flags `resolve` takes.
std::vector<std::string> ResolveWords(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  for (size_t i = 0; i < flags.size(); ++i) {
    bool keep = false;
    for (std::string_view f : kResolveFlags) keep = keep || flags[i] == f;
    bool is_switch = false;
    for (std::string_view f : kCarriedSwitches) is_switch = is_switch || flags[i] == f;
    bool has_value = !is_switch && i + 1 < flags.size();
    if (keep) {
      out.push_back(flags[i]);
      if (has_value) out.push_back(flags[i + 1]);
    }
    if (has_value) ++i;
  }
  return out;
}

void SetEnv(std::string_view name, const std::string& value) {
  ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

// An observer that could not start recording fails the run: traffic asked
// to be recorded does not pass unrecorded.
errors::Result<std::shared_ptr<local::proxycommand::RequestObserver>> Recording(
    std::shared_ptr<local::proxycommand::RequestObserver> o) {
  if (o->Done().Done() && o->Err()) return errors::Fail(o->Err());
  return o;
}

// The traffic observer the internal flags ask for; null for none.
errors::Result<std::shared_ptr<local::proxycommand::RequestObserver>> TrafficObserver(
    const ctx::Context& c, const cli::Context& cc) {
  const slog::Logger log = slog::Default();
  if (cc.Bool("print-traffic")) {
    log.Info("log: print-traffic enabled");
    return Recording(
        local::proxycommand::NewPrintingRequestObserver(c, std::make_shared<LogWriter>()));
  }
  const std::string file = cc.String("log-traffic");
  if (file.empty()) return std::shared_ptr<local::proxycommand::RequestObserver>();
  log.Info("log: log-traffic enabled, saving to file", slog::String("filename", file));
  auto out = OpenTrafficLog(file);
  if (!out) return errors::Fail(out.error());
  if (cc.Bool("log-text"))
    return Recording(local::proxycommand::NewPrintingRequestObserver(c, *out));
  return Recording(local::proxycommand::NewSerializingRequestObserver(c, *out));
}

errors::Status PrintMode(const cli::Context& cc) {
  auto exe = local::sshto::detail::executablePathFn();
  if (!exe) return errors::Fail(exe.error());
  auto dirs = appdir::Current();
  std::string data = dirs ? dirs->Data : appdir::New(appdir::kAppName).Data;
  auto text = ProxyCommandConfigText(*exe, flagsToFlags(cc), data);
  if (!text) return errors::Fail(text.error());
  printer::SafePrintf("%s", *text);
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<stream::WriteCloser>> OpenTrafficLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::PathErrno("open", path, errno));
  // An existing file keeps its mode on open: set it.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Fail(errors::PathErrno("chmod", path, e));
  }
  auto out = stream::FdConn::FromPipes(::open("/dev/null", O_RDONLY | O_CLOEXEC), fd);
  if (!out) return errors::Fail(out.error());
  return std::shared_ptr<stream::WriteCloser>(*out);
}

stream::IOResult LogWriter::Write(std::span<const char> buf) {
  slog::Default().Warn(std::string(buf.data(), buf.size()));
  return {buf.size(), {}};
}

errors::Status proxyCommandLimit() {
  const slog::Logger log = slog::Default();
  const char* raw = std::getenv(std::string(kProxyCommandDepthEnv).c_str());
  int64_t depth = 0;
  if (raw != nullptr && *raw != '\0') {
    auto parsed = internal::ParseInt64(raw);
    errors::Error bad;
    if (!parsed) {
      bad = parsed.error();
    } else if (*parsed < INT16_MIN || *parsed > INT16_MAX) {
      bad = errors::Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(raw));
    }
    if (!bad.IsNil())
      return errors::Fail(errors::Errorf("Failed parsing env:%s: %s",
                                         std::string(kProxyCommandDepthEnv), bad.Message()));
    depth = *parsed;
  }
  if (depth >= kProxyCommandMaxDepth) SetEnv(kProxyCommandLimitReachedEnv, "1");
  if (depth > kProxyCommandMaxDepth) {
    log.Error("Reached proxycommand recursion limit", slog::Int64("depth", depth));
    return errors::Fail(
        errors::Errorf("Detected proxycommand loop: reached max depth of %d", depth));
  }
  SetEnv(kProxyCommandDepthEnv, std::to_string(depth + 1));
  if (depth + 1 > 1) log.Warn("proxycommand recursion detected", slog::Int64("depth", depth + 1));
  return {};
}

errors::Result<std::string> ProxyCommandConfigText(std::string_view exe,
                                                   const std::vector<std::string>& flags,
                                                   std::string_view data_dir) {
  const std::string all = SSHConfigWords(flags);
  auto block = std::make_shared<sshutils::conf::Host>();
  auto match = MatchExecCommand(exe, ResolveWords(flags));
  if (!match) return errors::Fail(match.error());
  block->Match = sshutils::conf::StringList{"exec", *match};
  block->ProxyCommand = ProxyCommandExecutable(exe) + " proxycommand " + all + " %h";
  block->UserKnownHostsFile = sshutils::conf::StringList{
      EscapeSSHTokens(pathutil::Join({std::string(data_dir), sshutils::kProxyCommandKnownHosts}))};
  return text::Sprintf(kConfigHeader, sshutils::conf::String({block}));
}

errors::Status ProxyCommandFn(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (cc.Bool("config")) return PrintMode(cc);

  // Standard output carries the local ssh's SSH stream and nothing else:
  // the bridge writes to its own copy, and whatever else would reach
  // standard output goes to standard error instead.
  std::fflush(stdout);
  // That descriptor stays open until the process ends, as standard output
  // would: ssh takes the end of the stream for the end of the bridge and
  // hangs it up, and our error message must reach standard error first.
  static sysfd::Fd ssh_out;
  ssh_out = sysfd::Fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!ssh_out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    return errors::Fail(errors::SyscallErrno("dup", errno));
  // ssh killed outright sends no hang-up: its end of the stream closing is
  // one, in every wait of the run (the login, the service's answers, the
  // dial, the session), so that nothing more is asked for or said once
  // nobody waits for the bridge.
  if (auto st = sigend::Watch::HangUpWhenClosed({STDIN_FILENO, ssh_out.get()}); !st) {
    slog::Default().Debug("cannot watch the local ssh's end", logfields::Error(st.error()));
  }

  auto target = parseHostnameAndOptions(cc);
  if (!target) return errors::Fail(target.error());
  if (auto s = proxyCommandLimit(); !s) return s;
  auto cfg = LoadConfigForSession(c, cc, ui);
  if (!cfg) return errors::Fail(cfg.error());
  const slog::Logger log = slog::Default();
  log.Debug("config loaded", slog::Bool("configNil", false),
            slog::Int64("timeoutValue", cfg->SSH.ConnectionFailedProcessTimeoutInSeconds.Value()));

  std::optional<local::state::TeamState> account;
  if (ui.StateAvailable()) {
    auto st = ui.State();
    if (!st) return errors::Fail(st.error());
    auto current = (*st)->Current();
    if (!current) return errors::Fail(ErrNoEnrolledTeam());
    account = *current;
  }
  auto client = ui.TeamClient(true);
  if (!client) return errors::Fail(client.error());
  auto observer = TrafficObserver(c, cc);
  if (!observer) return errors::Fail(observer.error());
  auto uam = decodeUserAccessMethodFlag(cc);
  if (!uam) return errors::Fail(uam.error());

  // ssh hangs its ProxyCommand up when it ends, and the interrupt or
  // termination of ssh's process group reaches the bridge too: each stops
  // the bridge, which closes everything in order rather than dying halfway
  // through a write, and the run's files are removed below before the
  // process ends by the signal. The hang-up is the bridge's ordinary end.
  auto [bc, stop] = ctx::WithCancel(c);
  std::atomic<bool> hung_up{false};
  sigend::InOrder in_order(
      [stop, &hung_up](int sig) {
        if (sig == SIGHUP) hung_up = true;
        stop();
      },
      {.ordinary = {SIGHUP}});

  local::proxycommand::ClientOptions options;
  options.allowClientTrustForwarding = true;
  auto bridge = local::proxycommand::New2(bc, log, target->host, cc.StringSlice("via"),
                                          std::move(*uam), target->options.UserAccessMethodFilters,
                                          cc.Bool("via-url-handler"), *client, cfg->Duplicate(),
                                          std::move(account), *observer, std::move(options));
  auto io =
      stream::FdConn::FromPipes(::dup(STDIN_FILENO), ::fcntl(ssh_out.get(), F_DUPFD_CLOEXEC, 3));
  if (!io) return errors::Fail(io.error());
  errors::Status served = bridge->ListenAndServe(*io, *io);
  // The connection has ended: nothing reads this run's key, certificates
  // or configuration any more (another run holding the same credential
  // keeps it).
  if (auto st = pkistore::RemoveRunFiles(); !st) {
    log.Debug("Failed to remove this run's ssh files", logfields::Error(st.error()));
  }
  // Hung up, the bridge has nobody to tell why it stopped.
  if (!served && hung_up) {
    log.Debug("bridge stopped by the local ssh's hang-up", logfields::Error(served.error()));
    return errors::Fail(cli::ExitNow("", 1));
  }
  return served;
}

}  // namespace vdk
