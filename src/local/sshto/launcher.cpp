#include "local/sshto/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "slog/slog.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/users.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "validators/hostname.h"

namespace local::sshto {

const errors::Error& ErrUnexpectedDestinationType() {
  static const errors::Error e = errors::New("unexpected destination type");
  return e;
}

const std::vector<std::unique_ptr<validators::Validator>>& serverNameValidators() {
  static const auto* list = [] {
    auto* v = new std::vector<std::unique_ptr<validators::Validator>>();
    v->push_back(validators::UUIDString());
    v->push_back(std::make_unique<validators::HostnameOrIpValidator>());
    return v;
  }();
  return *list;
}

const RE2& usernameRegexp() {
  static const RE2 re(R"(^[a-zA-Z0-9_][ \\.@a-zA-Z0-9_$-]*$)");
  return re;
}

bool MatchesUsernamePattern(std::string_view user) {
  return user.size() <= kMaxUsernameLength &&
         RE2::FullMatch(re2::StringPiece(user.data(), user.size()), usernameRegexp());
}

namespace {

// Paths are kept with "/" separators whatever the platform writes.
std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

class passwdHomes final : public UserHomeSource {
 public:
  errors::Result<std::string> CurrentUserHome() const override {
    auto entry = sshutils::conf::detail::CurrentUserEntry();
    if (!entry) {
      return std::unexpected(
          errors::Errorf("user: unknown userid %d", static_cast<int64_t>(::geteuid())));
    }
    return entry->home;
  }
};

}  // namespace

const UserHomeSource& DefaultUserHomeSource() {
  static const passwdHomes homes;
  return homes;
}

namespace detail {
std::function<errors::Result<std::string>()> executablePathFn = process::Executable;

std::string execFailureMessage(const std::vector<std::string>& args, const errors::Error& err) {
  return text::Sprintf("exec-ing ssh failed: %q\nError: %s", args, err);
}
}  // namespace detail

ExecSSHFunc execSSHFn = [](const std::string& sshPath, const std::vector<std::string>& args,
                           bool msys2) { return execSSH(sshPath, args, msys2); };

errors::Result<std::string> findBundledSSH() {
  static const errors::Error notFound = errors::New(std::string(kBundledSSHNotFound));
  auto exe = detail::executablePathFn();
  if (!exe) {
    slog::Default().Warn("Unable to find vdk executable folder", logfields::Error(exe.error()));
    return std::unexpected(notFound);
  }
  auto candidate = std::filesystem::path(*exe).parent_path().parent_path() / "msys2-ssh" / "usr" /
                   "bin" / "ssh.exe";
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return std::unexpected(notFound);
  return candidate.string();
}

bool IsBundledSSH(std::string_view path) {
  return slashed(path).find("msys2-ssh/") != std::string::npos;
}

errors::Result<std::string> findSSH(bool preferMSYS2SSH) {
  if (preferMSYS2SSH) {
    if (auto bundled = findBundledSSH()) return *bundled;
    slog::Default().Debug("Bundled SSH preferred but not found, falling through to native OpenSSH");
  }
  if (auto native = process::LookPath("ssh")) return *native;
  if (!preferMSYS2SSH) {
    if (auto bundled = findBundledSSH()) {
      slog::Default().Debug("Native OpenSSH not found, falling back to bundled msys2 SSH");
      return *bundled;
    }
  }
  return std::unexpected(errors::New(std::string(kNoSSHFound)));
}

errors::Result<std::string> findSSHConfig(const UserHomeSource& homes) {
  auto home = homes.CurrentUserHome();
  if (!home) return std::unexpected(home.error());
  return (std::filesystem::path(*home) / ".ssh" / "config").string();
}

errors::Result<sshutils::conf::Config> VDKSSHClient::readUserConfig() const {
  if (SSHCfgPath.empty()) return sshutils::conf::Config{};
  auto parsed = sshutils::conf::ParseSSHConfig(SSHCfgPath, /*keep_unknown=*/true);
  if (!parsed) {
    if (errors::IsErrno(parsed.error(), ENOENT)) return sshutils::conf::Config{};
    return std::unexpected(parsed.error());
  }
  return parsed;
}

std::unique_ptr<VDKSSHClient> NewWithPaths(const vdk::config::Config& config,
                                           std::string_view sshPath, std::string_view sshCfgPath,
                                           std::shared_ptr<pkistore::SSHStore> store) {
  auto client = std::make_unique<VDKSSHClient>();
  client->baseConfig = config;
  client->SSHPath = slashed(sshPath);
  client->SSHCfgPath = slashed(sshCfgPath);
  client->tmpCfgID = store->ConfigID();
  client->tmpCfg = slashed(store->SSHConfigPathByID(client->tmpCfgID));
  client->dataDir = std::filesystem::path(store->SSHKeyPathByID("")).parent_path().string();
  client->sshStore = std::move(store);
  return client;
}

errors::Result<std::unique_ptr<VDKSSHClient>> NewWithOptions(
    const vdk::config::Config& config, bool proxyMode, bool internalPortForwarding,
    ssh::HostKeyCallbackFunc hostKeyCallback, sshutils::BannerCallback bannerCallback,
    bool preferMSYS2SSH, const Environment& env) {
  auto sshPath = findSSH(preferMSYS2SSH);
  if (!sshPath) return std::unexpected(sshPath.error());
  std::string cfgPath;
  if (!proxyMode) {
    auto found = findSSHConfig(env.homes ? *env.homes : DefaultUserHomeSource());
    if (!found) return std::unexpected(found.error());
    cfgPath = *found;
  }
  std::string data = env.dataDir;
  if (data.empty()) data = appdir::Current().value_or(appdir::New(appdir::kAppName)).Data;
  auto store = pkistore::NewSSHDiskStore((std::filesystem::path(data) / "ssh").string());
  auto client = NewWithPaths(config, *sshPath, cfgPath, std::move(store));
  client->proxyMode = proxyMode;
  client->useInternalClientForPortForwarding = internalPortForwarding;
  client->hostKeyCallback = std::move(hostKeyCallback);
  client->bannerCallback = std::move(bannerCallback);
  return client;
}

errors::Result<std::unique_ptr<VDKSSHClient>> New(const vdk::config::Config& config) {
  return NewWithOptions(config, false, false, nullptr, nullptr, false);
}

namespace {

// ssh's pid while execSSH waits for it; 0 before it starts.
std::atomic<pid_t> sshChild{0};
// A signal that came before ssh started, passed on once it has.
std::atomic<int> pendingSignal{0};

// The signals passed on to ssh when sent to this process alone.
constexpr int kPassedOn[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// Whether this process leads its session, as the first PassSignalsOn found.
std::atomic<bool> sessionLeader{false};

// ssh's own handling of a signal ends it with its status, which the run
// then ends with.
void passOn(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  pid_t pid = sshChild.load();
  if (pid > 0) {
    // Sent by a process, the signal reached only us. From the terminal (the
    // kernel's), an interrupt or quit went to ssh's group as well: ssh
    // decides what it means. The terminal's hang-up is the exception: the
    // kernel tells the session's leader alone, and the foreground group only
    // once the leader has gone, which here waits on ssh.
    const bool from_kernel = info != nullptr && info->si_code > 0;
    if (!from_kernel || (sig == SIGHUP && sessionLeader.load())) ::kill(pid, sig);
  } else {
    pendingSignal.store(sig);
    // ssh may have started since the look above: whichever of this and
    // PassSignalsOn::Started takes the signal back passes it on.
    pid = sshChild.load();
    if (pid > 0) {
      if (const int s = pendingSignal.exchange(0); s != 0) ::kill(pid, s);
    }
  }
  errno = saved;
}

int depth = 0;  // the live PassSignalsOn; used on one thread
struct sigaction oldActions[std::size(kPassedOn)]{};
bool installed[std::size(kPassedOn)]{};

[[noreturn]] void failedToStart(const std::vector<std::string>& args, const errors::Error& err) {
  // The error may name paths and texts of the user's configuration.
  (void)terminal::Stderr().Write(terminal::SafeText::Of(detail::execFailureMessage(args, err)));
  std::_Exit(2);
}

}  // namespace

PassSignalsOn::PassSignalsOn() {
  if (depth++ > 0) return;
  sessionLeader.store(::getsid(0) == ::getpid());
  struct sigaction sa {};
  sa.sa_sigaction = passOn;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kPassedOn); ++i) {
    installed[i] = false;
    if (::sigaction(kPassedOn[i], nullptr, &oldActions[i]) != 0) continue;
    // Ignored as this process was started (nohup, a script's background
    // job): ignored by ssh as well, which starts with it so.
    if (!(oldActions[i].sa_flags & SA_SIGINFO) && oldActions[i].sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(kPassedOn[i], &sa, nullptr) == 0;
  }
}

void PassSignalsOn::Started(pid_t pid) {
  sshChild.store(pid);
  if (const int sig = pendingSignal.exchange(0); sig != 0) ::kill(pid, sig);
}

PassSignalsOn::~PassSignalsOn() {
  if (--depth > 0) return;
  for (size_t i = 0; i < std::size(kPassedOn); ++i) {
    if (installed[i]) ::sigaction(kPassedOn[i], &oldActions[i], nullptr);
    installed[i] = false;
  }
  sshChild.store(0);
  pendingSignal.store(0);
}

process::ExitStatus execSSH(const std::string& sshPath, const std::vector<std::string>& args,
                            bool /*msys2*/) {
  process::Command cmd;
  cmd.name = sshPath;
  if (!args.empty()) cmd.args.assign(args.begin() + 1, args.end());
  cmd.stdin_source = process::Stdin::Inherit();
  cmd.stdout_sink = process::Sink::Inherit();
  cmd.stderr_sink = process::Sink::Inherit();
  cmd.follow_stops = true;
  std::fflush(stdout);
  std::fflush(stderr);
  PassSignalsOn passing;
  // Should this process be killed outright, ssh does not go on with the
  // terminal and the session: it ends as a termination ends it (its
  // terminal put back), or is killed where the user has it ignore that.
  struct sigaction term {};
  ::sigaction(SIGTERM, nullptr, &term);
  const bool term_ignored = !(term.sa_flags & SA_SIGINFO) && term.sa_handler == SIG_IGN;
  cmd.parent_death_signal = term_ignored ? SIGKILL : SIGTERM;
  // No context ends ssh: the user does, or the far side.
  auto p = process::Start(ctx::Background(), std::move(cmd));
  if (!p) failedToStart(args, p.error());
  passing.Started(p->Pid());
  auto out = p->Wait();
  if (out) return out->status;
  if (auto exit = errors::As<process::ExitError>(out.error())) return exit->status;
  // Not reapable as ours (the status is lost): as ssh's own failure.
  return process::ExitStatus{255, 0, false};
}

}  // namespace local::sshto
