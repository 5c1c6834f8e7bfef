#include "testing/dropbear_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string_view>
#include <utility>

#include "errors/syserr.h"
#include "process/process.h"
#include "testing/failure.h"
#include "testing/files.h"
#include "testing/free_port.h"
#include "testing/owned_child.h"
#include "testing/sshd_server.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr char kUnsharePath[] = "/usr/bin/unshare";
constexpr char kRetry[] = "retry";

std::string HomeOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return pw.pw_dir;
}

// Runs a key tool; its output, or none with the failure recorded.
std::optional<std::string> RunKeyTool(std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = DropbearServer::kDropbearKeyPath;
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  auto out = process::Run(ctx::Background(), std::move(cmd));
  if (!out) {
    std::string text = out.error().Message();
    if (auto exit = errors::As<process::ExitError>(out.error())) text += ": " + exit->out;
    detail::RecordFailure("DropbearServer: dropbearkey: " + text);
    return std::nullopt;
  }
  return out->out;
}

}  // namespace

bool DropbearServer::Available() {
  return geteuid() == 0 && access(kDropbearPath, X_OK) == 0 &&
         access(kDropbearKeyPath, X_OK) == 0 && access(kUnsharePath, X_OK) == 0;
}

DropbearServer::DropbearServer(Options options)
    : options_(std::move(options)), user_(detail::CurrentUser()), user_home_(HomeOf(geteuid())) {
  if (user_.empty() || user_home_.empty() || user_home_.find('"') != std::string::npos) {
    detail::RecordFailure("DropbearServer: no usable passwd entry for uid " +
                          std::to_string(geteuid()));
    return;
  }
  if (std::string err = detail::Keygen(ClientKeyPath(), "vdktest-client"); !err.empty()) {
    detail::RecordFailure("DropbearServer: " + err);
    return;
  }
  if (!RunKeyTool({"-t", "ed25519", "-f", HostKeyPath().string()})) return;
  auto pub = RunKeyTool({"-y", "-f", HostKeyPath().string()});
  if (!pub) return;
  // "-y" prints the key's fingerprint lines around the authorized_keys line.
  std::istringstream lines(*pub);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ssh-ed25519 ", 0) != 0) continue;
    const size_t second_blank = line.find(' ', std::string_view("ssh-ed25519 ").size());
    host_public_key_ = line.substr(0, second_blank);
  }
  // dropbear checks the modes of the home, ~/.ssh and authorized_keys as
  // sshd's StrictModes does.
  std::error_code ec;
  fs::create_directories(Home() / ".ssh", ec);
  if (ec) {
    detail::RecordFailure("DropbearServer: mkdir " + (Home() / ".ssh").string() + ": " +
                          ec.message());
    return;
  }
  fs::permissions(Home(), fs::perms::owner_all, ec);
  fs::permissions(Home() / ".ssh", fs::perms::owner_all, ec);
  fs::path client_pub = ClientKeyPath();
  client_pub += ".pub";
  WriteFile(Home() / ".ssh" / "authorized_keys", ReadFile(client_pub), 0600);
  prepared_ = !host_public_key_.empty();
}

DropbearServer::~DropbearServer() { Stop(); }

std::string DropbearServer::Log() const {
  std::error_code ec;
  if (!fs::exists(LogPath(), ec)) return "";
  return ReadFile(LogPath());
}

void DropbearServer::Start() {
  if (cancel_ || !prepared_) {
    detail::RecordFailure(cancel_ ? "DropbearServer: Start called while running"
                                  : "DropbearServer: cannot start: keys and files were not made");
    return;
  }
  // Another program may take the port before dropbear binds it: dropbear
  // says so, and a fresh port is tried.
  std::string err;
  const int port = RetryWhilePortTaken([&](int p) {
    err = TryStart(p);
    return err == kRetry;
  });
  if (port != 0 && err.empty()) {
    port_ = port;
    return;
  }
  if (err.empty()) return;  // no port could be picked (recorded)
  if (err == kRetry) err = "every port tried was taken";
  detail::RecordFailure("DropbearServer: starting " + std::string(kDropbearPath) + ": " + err +
                        "\n--- dropbear log ---\n" + Log());
}

std::string DropbearServer::TryStart(int port) {
  const size_t log_start = Log().size();
  int log_fd = open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return "opening " + LogPath().string() + ": " + errors::ErrnoText(errno);

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  process::Command cmd;
  cmd.name = kUnsharePath;
  // unshare and sh both exec: dropbear keeps the process the test stops.
  cmd.args = {"-m",       "--propagation",
              "private",  "/bin/sh",
              "-c",       "set -e; mount --bind \"$1\" \"$2\"; shift 2; exec \"$@\"",
              "sh",       Home().string(),
              user_home_, kDropbearPath,
              "-F",       "-E",
              "-e",       "-s",
              "-p",       "127.0.0.1:" + std::to_string(port),
              "-r",       HostKeyPath().string()};
  cmd.args.insert(cmd.args.end(), options_.extra_args.begin(), options_.extra_args.end());
  cmd.stdout_sink = process::Sink::Fd(log_fd);
  cmd.stderr_sink = process::Sink::Fd(log_fd);
  cmd.cancel = {SIGTERM, std::chrono::milliseconds(5000)};
  // Sessions get dropbear's environment (-e) under the variables dropbear
  // sets itself: with nothing in it but a PATH for the start's own tools
  // and the mark, they see what they saw with a cleared one, and the mark,
  // so that what a session leaves running ends with the server.
  cmd.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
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
  waiter_ = std::thread([this, p = std::move(*proc)]() mutable {
    (void)p.Wait();  // the log says why it ended
    exited_ = true;
  });

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited_) {
      Stop();
      const std::string log = Log();
      return SaysPortTaken(std::string_view(log).substr(std::min(log_start, log.size())))
                 ? kRetry
                 : "dropbear exited";
    }
    // Until dropbear listens, whoever took the port first may answer; its
    // own log line settles that it is ours.
    if (Log().find("Not backgrounding", log_start) != std::string::npos &&
        detail::AnswersWithSshBanner(port)) {
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return "no SSH banner on port " + std::to_string(port);
}

void DropbearServer::Stop() {
  if (!cancel_) return;
  // dropbear, its connections (each in a session of its own, out of
  // dropbear's group) and what their sessions left running.
  mark_.EndAll();
  (*cancel_)();
  waiter_.join();
  cancel_.reset();
  port_ = 0;
}

}  // namespace vdktest
