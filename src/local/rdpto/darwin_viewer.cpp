// The platform's viewer: chooses Royal TSX or MacFreeRDP and starts it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "local/rdpto/viewer.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "version/version.h"

namespace local::rdpto {
namespace {

// MacFreeRDP opens behind the terminal it was started from; it is brought to
// the front once its window can exist.
constexpr std::chrono::seconds kFocusDelay{1};
constexpr std::string_view kFocusScript = "tell application \"MacFreeRDP\" to activate";
// What the focus script may print: a line at most.
constexpr size_t kMaxFocusOutput = 64 << 10;

enum class Presence { kMissing, kPresent };

// Only "no such file" counts as missing: a file whose status cannot be read
// for another reason may still run.
Presence Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Presence::kMissing;
  return Presence::kPresent;
}

class darwinRDPViewer final : public Viewer {
 public:
  darwinRDPViewer(slog::Logger l, Platform platform)
      : l_(std::move(l)), platform_(std::move(platform)) {}

  errors::Status LocateClient(const vdk::config::Config& conf) override;
  errors::Result<bool> Run(const ctx::Context& c) override;
  errors::Status Setup(ViewerSetup& setup) override {
    setup_ = &setup;
    return {};
  }

 private:
  errors::Status runMacFreeRDP(const ctx::Context& c);
  errors::Status runRoyalTSX(const ctx::Context& c);
  void focusMacFreeRDP(const ctx::Context& c) const;

  slog::Logger l_;
  Platform platform_;
  std::string execBin;
  ViewerSetup* setup_ = nullptr;
  std::string clientType;
};

errors::Status darwinRDPViewer::LocateClient(const vdk::config::Config& conf) {
  const std::string& want = conf.RDP.Client.Value();
  std::vector<std::string_view> candidates;
  if (want.empty() || want == kClientRoyalTSX) {
    candidates = {kClientRoyalTSX, kClientMacFreeRDP};
  } else if (want == kClientMacFreeRDP) {
    candidates = {kClientMacFreeRDP, kClientRoyalTSX};
  }
  for (std::string_view candidate : candidates) {
    if (candidate == kClientRoyalTSX) {
      if (Stat(platform_.RoyalTSXExecutable()) == Presence::kMissing) {
        l_.Warn("Royal TSX is not installed, looking for other options...");
        continue;
      }
      clientType = kClientRoyalTSX;
      l_.Info("Using Royal TSX");
      return {};
    }
    const std::string bin = platform_.MacFreeRDPExecutable();
    if (Stat(bin) == Presence::kMissing) {
      l_.Warn("MacFreeRDP is not installed, looking for other options...");
      continue;
    }
    auto recent = isMinVersion(l_, ctx::Background(), bin, kMacFreeRDPRecommendedVersion);
    if (!recent) {
      l_.Error("Error evaluating FreeRDP version", logfields::Error(recent.error()));
      continue;
    }
    if (!*recent) {
      l_.Warn("Your MacFreeRDP client is out of date; please get a newer version from '" +
              std::string(kMacFreeRDPDownloadURL) + "'. Recommended MacFreeRDP .dmg version is " +
              version::Version());
    }
    clientType = kClientMacFreeRDP;
    l_.Info("Using MacFreeRDP");
    return {};
  }
  return errors::Fail(errors::New(
      "No valid RDP client found on system. Please install one before retrying:\nDownload Royal "
      "TSX from " +
      std::string(kRoyalTSXDownloadURL) + "\nDownload MacFreeRDP from " +
      std::string(kMacFreeRDPDownloadURL) + "\n"));
}

errors::Result<bool> darwinRDPViewer::Run(const ctx::Context& c) {
  if (clientType == kClientRoyalTSX) {
    if (auto st = runRoyalTSX(c); !st) return errors::Fail(st.error());
    return true;
  }
  if (clientType == kClientMacFreeRDP) {
    if (auto st = runMacFreeRDP(c); !st) return errors::Fail(st.error());
    return false;
  }
  return false;
}

void darwinRDPViewer::focusMacFreeRDP(const ctx::Context& c) const {
  if (!ctx::Sleep(c, kFocusDelay)) return;
  process::Command cmd;
  cmd.name = std::string(kOsascriptTool);
  cmd.args = {"-e", std::string(kFocusScript)};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  cmd.max_capture = kMaxFocusOutput;
  auto r = process::Run(c, std::move(cmd));
  std::string output;
  if (r) {
    output = r->out;
  } else if (auto exit = errors::As<process::ExitError>(r.error())) {
    output = exit->out;
  }
  l_.Debug("Sending focus to MacFreeRDP", slog::String("output", output),
           logfields::Error(r ? errors::Error() : r.error()));
}

errors::Status darwinRDPViewer::runMacFreeRDP(const ctx::Context& c) {
  if (setup_ == nullptr) return errors::Fail(errors::New("RDP viewer used before its set-up"));
  ViewerSetup& s = *setup_;
  execBin = platform_.MacFreeRDPExecutable();
  std::vector<std::string> argv{execBin};
  for (auto& a : commonFreeRDPArgs(s)) argv.push_back(std::move(a));
  auto checks = isMinVersion(l_, c, execBin, kMacFreeRDPCertCheckVersion);
  if (!checks) return errors::Fail(checks.error());
  s.freerdpForceCertIgnore = !*checks;
  auto security = freerdpSecurityArgs(s);
  if (!security) return errors::Fail(security.error());
  for (auto& a : *security) argv.push_back(std::move(a));

  // The focus task lives only while the viewer runs.
  auto [focus_ctx, stop_focus] = ctx::WithCancel(c);
  auto focus = conc::StartThread<std::jthread>([this, fc = focus_ctx] { focusMacFreeRDP(fc); });
  // The viewer runs all the same, left where the window system puts it.
  if (!focus) l_.Debug("no thread to focus the viewer", logfields::Error(focus.error()));
  auto st = runCmdWithStdin(l_, c, execBin, argv, s.session.Password + "\n");
  stop_focus();
  if (focus) focus->join();
  return st;
}

errors::Status darwinRDPViewer::runRoyalTSX(const ctx::Context& c) {
  if (setup_ == nullptr) return errors::Fail(errors::New("RDP viewer used before its set-up"));
  const ViewerSetup& s = *setup_;
  process::Command cmd;
  cmd.name = std::string(kOpenTool);
  // The link carries the password: Royal TSX takes credentials nowhere
  // else. It stays out of every log record and error text; a failing open
  // is reported by its status alone.
  cmd.args = {"-F", royalTSXLink(s.username, s.session.Password, s.proxyAddress, s.proxyPort)};
  auto r = process::Run(c, std::move(cmd));
  if (!r) return errors::Fail(r.error());
  return {};
}

// Writes input whole to w and closes it. A viewer that exits without
// reading makes the write fail; SIGPIPE is blocked on this thread so that it
// shows as EPIPE instead of ending the program, and stays pending on this
// thread, which ends right after.
void WriteStdin(const slog::Logger& l, sysfd::Fd w, const std::string& input) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(w.get(), input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      l.Error("failed to write to stdin", logfields::Error(errors::SyscallErrno("write", errno)));
      return;
    }
    off += static_cast<size_t>(n);
  }
  if (w.Close() != 0) {
    l.Error("failed to write to stdin", logfields::Error(errors::SyscallErrno("close", errno)));
  }
}

}  // namespace

std::unique_ptr<Viewer> newRDPViewer(slog::Logger l) {
  return newRDPViewer(std::move(l), DefaultPlatform());
}

std::unique_ptr<Viewer> newRDPViewer(slog::Logger l, Platform platform) {
  return std::make_unique<darwinRDPViewer>(std::move(l), std::move(platform));
}

errors::Status runCmdWithStdin(const slog::Logger& l, const ctx::Context& c, std::string_view path,
                               const std::vector<std::string>& argv, std::string input) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  l.Debug("launching client with stdin", slog::String("exec", std::string(path)),
          slog::Strings("args", args));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallErrno("pipe", errno));
  sysfd::Fd r(fds[0]);
  sysfd::Fd w(fds[1]);

  process::Command cmd;
  cmd.name = std::string(path);
  cmd.args = std::move(args);
  cmd.stdin_source = process::Stdin::Fd(r.get());
  cmd.stdout_sink = process::Sink::Fd(STDERR_FILENO);
  cmd.stderr_sink = process::Sink::Inherit();
  auto p = process::Start(c, std::move(cmd));
  r.Reset();
  if (!p) {
    return errors::Fail(errors::Errorf("failed to start command %s: %w", path, p.error()));
  }
  // Refused, the pipe's end closes with the task: the viewer reads an end
  // instead of the password, and its run fails.
  auto writer =
      conc::StartThread<std::jthread>([&l, w = std::move(w), input = std::move(input)]() mutable {
        WriteStdin(l, std::move(w), input);
      });
  auto out = p->Wait();
  if (!writer) return errors::Fail(errors::Errorf("writing to %s: %w", path, writer.error()));
  writer->join();
  if (!out) return errors::Fail(out.error());
  return {};
}

}  // namespace local::rdpto
