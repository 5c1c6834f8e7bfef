#include "testing/sshd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>
#include <utility>

#include "build_paths.h"
#include "errors/syserr.h"
#include "testing/failure.h"
#include "testing/files.h"
#include "testing/free_port.h"
#include "testing/owned_child.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

// sshd starts in well under a second; the bound only keeps a broken start
// (or a very loaded machine) from hanging the test.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Debian's sshd (run as root) refuses to start without this directory.
constexpr char kPrivsepDir[] = "/run/sshd";
constexpr char kKeygenPath[] = "ssh-keygen";
// What sshd logs once it listens (LogLevel VERBOSE includes it), before the
// port number and a full stop.
constexpr char kListening[] = "Server listening on 127.0.0.1 port ";
constexpr char kRetry[] = "retry";

}  // namespace

namespace detail {

std::string CurrentUser() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return pw.pw_name;
}

std::string Keygen(const fs::path& path, std::string_view comment) {
  process::Command cmd;
  cmd.name = kKeygenPath;
  cmd.args = {"-q", "-t", "ed25519", "-N", "", "-C", std::string(comment), "-f", path.string()};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  auto out = process::Run(ctx::Background(), std::move(cmd));
  if (out) return "";
  std::string text = out.error().Message();
  if (auto exit = errors::As<process::ExitError>(out.error())) text += ": " + exit->out;
  return "ssh-keygen " + path.string() + ": " + text;
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// sshd_config takes double-quoted arguments, which keeps paths with spaces
// whole.
std::string Quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

bool AnswersWithSshBanner(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, 5000) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      ok = n >= 8 && std::string_view(buf, 8) == "SSH-2.0-";
    }
  }
  close(fd);
  return ok;
}

}  // namespace detail

namespace {
using detail::AnswersWithSshBanner;
using detail::CurrentUser;
using detail::Keygen;
using detail::Quoted;
using detail::TrimNewline;
}  // namespace

bool SshdServer::Available() { return access(kSshdPath, X_OK) == 0; }

SshdServer::SshdServer(Options options) : options_(std::move(options)), user_(CurrentUser()) {
  if (user_.empty()) {
    detail::RecordFailure("SshdServer: no passwd entry for uid " + std::to_string(geteuid()));
    return;
  }
  for (auto [path, comment] : {std::pair{dir_.Path() / "host_ed25519", "vdktest-host"},
                               std::pair{ClientKeyPath(), "vdktest-client"}}) {
    if (std::string err = Keygen(path, comment); !err.empty()) {
      detail::RecordFailure("SshdServer: " + err);
      return;
    }
  }
  host_public_key_ = TrimNewline(ReadFile(dir_.Path() / "host_ed25519.pub"));
  fs::path client_pub = ClientKeyPath();
  client_pub += ".pub";
  WriteFile(AuthorizedKeysPath(), ReadFile(client_pub), 0600);
  std::error_code ec;
  if (!fs::create_directory(SessionHome(), ec) && ec) {
    detail::RecordFailure("SshdServer: mkdir " + SessionHome().string() + ": " + ec.message());
    return;
  }
  fs::permissions(SessionHome(), fs::perms::owner_all, ec);
  prepared_ = !host_public_key_.empty();
}

SshdServer::~SshdServer() { Stop(); }

void SshdServer::WriteConfig(int port) const {
  std::string c = "# Written by vdktest for one test run.\n";
  // Extra lines first: for most keywords sshd keeps the first value it reads.
  for (const std::string& line : options_.extra_config) c += line + "\n";
  if (options_.account_password) {
    c += "PermitRootLogin yes\n"
         "PasswordAuthentication yes\n"
         "KbdInteractiveAuthentication yes\n"
         "UsePAM yes\n";
  }
  c += "ListenAddress 127.0.0.1:" + std::to_string(port) + "\n";
  c += "HostKey " + Quoted(dir_.Path() / "host_ed25519") + "\n";
  c += "PidFile " + Quoted(dir_.Path() / "sshd.pid") + "\n";
  c += "AuthorizedKeysFile " + Quoted(AuthorizedKeysPath()) + "\n";
  c += "AllowUsers " + user_ + "\n";
  c += "PermitRootLogin prohibit-password\n"
       "PubkeyAuthentication yes\n"
       "PasswordAuthentication no\n"
       "KbdInteractiveAuthentication no\n"
       // Files live in a temporary directory whose parents sshd would judge
       // too open; and PAM is not configured for a throwaway server.
       "StrictModes no\n"
       "UsePAM no\n"
       "UseDNS no\n"
       "PrintMotd no\n"
       "PrintLastLog no\n"
       "LogLevel VERBOSE\n"
       "Subsystem sftp internal-sftp\n"
       // The login shell, and the bash that sshd runs a command with, read
       // their start-up files from HOME: the user's (a slow ~/.bashrc, a
       // prompt hook) would stall sessions under load or change what they
       // see. sshd still starts them in the user's home directory.
       "PermitUserRC no\n";
  // The mark goes into every session's environment, so that what a session
  // leaves running ends with the server (sshd's own processes are found
  // below the listener). One line: sshd keeps the first SetEnv it reads.
  c += "SetEnv \"HOME=" + SessionHome().string() + "\" " + mark_.Entry() + "\n";
  WriteFile(ConfigPath(), c, 0600);
}

std::string SshdServer::Log() const {
  std::error_code ec;
  if (!fs::exists(LogPath(), ec)) return "";
  return ReadFile(LogPath());
}

void SshdServer::Start() {
  if (cancel_) {
    detail::RecordFailure("SshdServer: Start called while running");
    return;
  }
  if (!prepared_) {
    detail::RecordFailure("SshdServer: cannot start: keys and files were not made");
    return;
  }
  if (dir_.Path().string().find('"') != std::string::npos) {
    detail::RecordFailure("SshdServer: temporary directory path has a '\"': " +
                          dir_.Path().string());
    return;
  }
  if (geteuid() == 0 && mkdir(kPrivsepDir, 0755) != 0 && errno != EEXIST) {
    detail::RecordFailure(std::string("SshdServer: mkdir ") + kPrivsepDir + ": " +
                          errors::ErrnoText(errno));
    return;
  }
  // Another program may take the port before sshd binds it: sshd says so,
  // and a fresh port is tried.
  std::string err;
  int first = options_.first_port;
  const int port = RetryWhilePortTaken([&](int fresh) {
    const int p = first != 0 ? std::exchange(first, 0) : fresh;
    err = TryStart(p);
    return err == kRetry;
  });
  if (port != 0 && err.empty()) {
    port_ = port;
    WriteFile(KnownHostsPath(),
              "[127.0.0.1]:" + std::to_string(port) + " " + host_public_key_ + "\n", 0600);
    return;
  }
  if (err.empty()) return;  // no port could be picked (recorded)
  if (err == kRetry) err = "every port tried was taken";
  detail::RecordFailure("SshdServer: starting " + std::string(kSshdPath) + ": " + err +
                        "\n--- sshd log ---\n" + Log());
}

std::string SshdServer::TryStart(int port) {
  WriteConfig(port);
  size_t log_start = Log().size();
  int log_fd = open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return "opening " + LogPath().string() + ": " + errors::ErrnoText(errno);

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  process::Command cmd;
  cmd.name = kSshdPath;
  cmd.args = {"-D", "-e", "-f", ConfigPath().string()};
  if (!options_.private_run_dirs.empty()) {
    // unshare and sh both exec: sshd keeps the process the test stops.
    std::string script = "set -e; mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -p /run/sshd";
    for (const std::string& d : options_.private_run_dirs)
      script += "; mkdir -p '" + d + "'; chmod 0700 '" + d + "'";
    script += "; exec \"$@\"";
    std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh",
                                     "-c", script,          "sh",      kSshdPath};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    cmd.name = "/usr/bin/unshare";
    cmd.args = std::move(args);
  }
  if (options_.account_password) {
    cmd.SetEnv("LD_PRELOAD", VDK_TEST_SHADOW_SHIM);
    cmd.SetEnv("VDK_TEST_SHADOW_PASSWORD", *options_.account_password);
  }
  cmd.stdout_sink = process::Sink::Fd(log_fd);
  cmd.stderr_sink = process::Sink::Fd(log_fd);
  // The group goes when the test program ends without stopping sshd.
  cmd.cancel = {SIGTERM, std::chrono::milliseconds(5000)};
  mark_.Mark(cmd);
  auto proc = StartOwned(c, std::move(cmd));
  close(log_fd);
  if (!proc) {
    cancel();
    return proc.error().Message();
  }
  mark_.AddRoot(proc->Pid());  // before the waiter may reap it
  cancel_ = cancel;
  exited_ = false;
  pid_ = proc->Pid();
  waiter_ = std::thread([this, p = std::move(*proc)]() mutable {
    (void)p.Wait();  // the log says why it ended
    exited_ = true;
  });

  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited_) {
      Stop();
      std::string log = Log();
      if (SaysPortTaken(std::string_view(log).substr(std::min(log_start, log.size()))))
        return kRetry;
      return "sshd exited";
    }
    // Only our sshd's own word shows that the port is ours: until it has
    // failed and exited, whoever took the port first answers with a banner
    // of its own (another test's sshd, with another host key).
    if (Log().find(std::string(kListening) + std::to_string(port) + ".", log_start) !=
            std::string::npos &&
        AnswersWithSshBanner(port))
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return "no SSH banner on port " + std::to_string(port) + " within " +
         std::to_string(kStartTimeout.count()) + "s";
}

void SshdServer::Stop() {
  if (!cancel_) return;
  // sshd, its connections and their sessions (each in a session of its
  // own, out of sshd's group), and what the sessions left running.
  mark_.EndAll();
  (*cancel_)();
  waiter_.join();
  cancel_.reset();
  port_ = 0;
  pid_ = 0;
}

std::vector<std::string> SshdServer::ClientArgs() const {
  return {"-F",       "/dev/null",
          "-o",       "BatchMode=yes",
          "-o",       "IdentitiesOnly=yes",
          "-o",       "IdentityAgent=none",
          "-i",       ClientKeyPath().string(),
          "-o",       "UserKnownHostsFile=" + Quoted(KnownHostsPath()),
          "-o",       "GlobalKnownHostsFile=/dev/null",
          "-o",       "StrictHostKeyChecking=yes",
          "-p",       std::to_string(port_),
          "-l",       user_,
          "127.0.0.1"};
}

}  // namespace vdktest
