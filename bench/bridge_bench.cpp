// The `vdk ssh` bridge (the real ssh through `vdk proxycommand`) against
// plain OpenSSH with the same kind of certificate, on loopback: the fake
// service, a target sshd and a bastion sshd trusting its SSH CA, and an
// enrolled, logged-in temporary HOME, made once for the run.
//   BM_BridgeTransfer/0 bridge, /1 direct ssh, /2 ssh -J via the bastion:
//     1 GB of the target's /dev/zero read through each
//   BM_BridgeKeystroke/0 bridge, /1 direct ssh: one byte typed at a remote
//     terminal and its echo back; median and p99 over 1,000 keystrokes
//   BM_BridgeSetup/0 bridge with a warm resolution cache, /1 direct ssh:
//     connect, run `true`, leave
//   BM_BridgePeakMemory: the proxycommand process's peak resident size
//     (VmHWM) while 1 GB passes
// Aims: the bridge within 1.05x of direct ssh and ahead of ssh -J; under
// 0.3 ms added per keystroke. Figures from a debug (sanitizer) build say
// little: build the program in release to measure.
// VDK_BENCH_VDK names another vdk to run (an optimised build of it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kTransferBytes = 1000 * 1000 * 1000;
constexpr int kKeystrokes = 1000;

std::string Vdk() {
  const char* env = std::getenv("VDK_BENCH_VDK");
  if (env != nullptr && *env != '\0') return env;
#ifdef VDK_BINARY
  return VDK_BINARY;
#else
  return "";
#endif
}

// The world of the run: service, servers, HOME, and the three ssh configs.
struct World {
  vdktest::FakeService service;
  vdktest::SshdServer target, bastion;
  vdktest::TempDir home, dir;
  std::string error;

  World()
      : target({.extra_config = {"TrustedUserCAKeys " + service.SSHCA().PublicKeyPath().string()}}),
        bastion(
            {.extra_config = {"TrustedUserCAKeys " + service.SSHCA().PublicKeyPath().string()}}) {
    if (Vdk().empty()) {
      error = "vdk is built with the tests only";
      return;
    }
    if (!vdktest::SshdServer::Available()) {
      error = "no sshd";
      return;
    }
    service.Start();
    target.Start();
    bastion.Start();
    if (service.Port() == 0 || target.Port() == 0 || bastion.Port() == 0) {
      error = "the service or an sshd did not start";
      return;
    }
    service.AddHost({.name = "target",
                     .id = "srv-target",
                     .hostname = "target.internal",
                     .port = target.Port(),
                     .login_user = target.User(),
                     .host_key_line = target.HostPublicKey()});
    const fs::path data = home.Path() / "Library" / "Application Support" / "Vardeko";
    fs::create_directories(data);
    vdktest::WriteFile(data / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
    for (auto args : {std::vector<std::string>{"enroll", "--url", service.Base(), "--team", "acme"},
                      std::vector<std::string>{"login"}}) {
      process::Command cmd = Command("setsid", {"--wait", Vdk()});
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
      if (!process::Run(ctx::Background(), cmd)) {
        error = "vdk " + args[0] + " failed";
        return;
      }
    }
    // The bridge: every host through vdk proxycommand.
    vdktest::WriteFile(dir.Path() / "bridge.config",
                       "Host *\n  ProxyCommand \"" + Vdk() + "\" proxycommand %h\n" +
                           "  UserKnownHostsFile \"" +
                           (data / "proxycommand_known_hosts").string() +
                           "\"\n  BatchMode yes\n  StrictHostKeyChecking yes\n");
    // Plain OpenSSH with a certificate of the same CA, directly and with the
    // bastion as its jump host.
    auto cert = service.SSHCA().Issue({target.User()}, "-1m:+1h");
    const fs::path key = dir.Path() / "id";
    vdktest::WriteFile(key, cert.private_key_pem, 0600);
    vdktest::WriteFile(dir.Path() / "id-cert.pub", cert.certificate_line + "\n");
    auto pin = [](const vdktest::SshdServer& s) {
      return "[127.0.0.1]:" + std::to_string(s.Port()) + " " + s.HostPublicKey() + "\n";
    };
    vdktest::WriteFile(dir.Path() / "known_hosts", pin(target) + pin(bastion));
    auto block = [&](const std::string& alias, const vdktest::SshdServer& s) {
      return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(s.Port()) +
             "\n  User " + s.User() + "\n  IdentityFile " + key.string() +
             "\n  IdentitiesOnly yes\n  IdentityAgent none\n  UserKnownHostsFile " +
             (dir.Path() / "known_hosts").string() +
             "\n  StrictHostKeyChecking yes\n  BatchMode yes\n";
    };
    vdktest::WriteFile(dir.Path() / "direct.config",
                       block("target", target) + block("bastion", bastion) +
                           "Host jumped\n  HostName 127.0.0.1\n  Port " +
                           std::to_string(target.Port()) + "\n  User " + target.User() +
                           "\n  IdentityFile " + key.string() +
                           "\n  IdentitiesOnly yes\n  IdentityAgent none\n  UserKnownHostsFile " +
                           (dir.Path() / "known_hosts").string() +
                           "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  ProxyJump bastion\n");
  }

  // A command in the HOME, its output discarded unless set otherwise.
  process::Command Command(std::string name, std::vector<std::string> args) const {
    process::Command cmd;
    cmd.name = std::move(name);
    cmd.args = std::move(args);
    cmd.SetEnv("HOME", home.Path().string());
    cmd.SetEnv("SSL_CERT_FILE", service.CACertFile().string());
    cmd.SetEnv("VDK_KEYRING", "system");
    cmd.UnsetEnv("SSH_AUTH_SOCK");
    cmd.stdout_sink = process::Sink::Discard();
    cmd.stderr_sink = process::Sink::Discard();
    return cmd;
  }

  // ssh's arguments for a way: 0 bridge, 1 direct, 2 through the bastion.
  std::vector<std::string> Ssh(int way) const {
    if (way == 0) return {"-F", (dir.Path() / "bridge.config").string(), "target"};
    return {"-F", (dir.Path() / "direct.config").string(), way == 1 ? "target" : "jumped"};
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

bool Ready(benchmark::State& state) {
  if (!TheWorld().error.empty()) {
    state.SkipWithError(TheWorld().error.c_str());
    return false;
  }
  return true;
}

// Bytes of `cmd`'s standard output, read to its end.
uint64_t ReadAll(process::Command cmd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  cmd.stdout_sink = process::Sink::Fd(out[1]);
  auto p = process::Start(ctx::Background(), std::move(cmd));
  ::close(out[1]);
  uint64_t total = 0;
  if (p) {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(out[0], buf.data(), buf.size())) > 0) total += uint64_t(n);
    (void)p->Wait();
  }
  ::close(out[0]);
  return total;
}

const char* const kWays[] = {"bridge", "direct ssh", "ssh -J"};
const std::string kZeros = "head -c " + std::to_string(kTransferBytes) + " /dev/zero";

void BM_BridgeTransfer(benchmark::State& state) {
  const int way = int(state.range(0));
  state.SetLabel(kWays[way]);
  if (!Ready(state)) return;
  for (auto _ : state) {
    auto args = TheWorld().Ssh(way);
    args.push_back(kZeros);
    const auto start = Clock::now();
    const uint64_t got = ReadAll(TheWorld().Command("ssh", args));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (got != kTransferBytes) {
      state.SkipWithError(("short read: " + std::to_string(got)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_BridgeTransfer)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reads from fd until want has come; false after 10 s.
bool ReadUntil(int fd, char want) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == want) return true;
  }
}

void BM_BridgeKeystroke(benchmark::State& state) {
  const int way = int(state.range(0));
  state.SetLabel(kWays[way]);
  if (!Ready(state)) return;
  // ssh on a terminal of its own, a remote `cat` on a remote terminal that
  // echoes what is typed.
  auto args = TheWorld().Ssh(way);
  args.insert(args.begin(), "-tt");
  args.push_back("stty -icanon; echo READY; cat");
  process::Command cmd = TheWorld().Command("ssh", args);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> env;
    if (cmd.env) env = *cmd.env;
    std::vector<char*> argv = {const_cast<char*>("ssh")}, envp;
    for (auto& a : cmd.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve("/usr/bin/ssh", argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0 || !ReadUntil(master, 'Y')) {
    state.SkipWithError("the remote terminal did not start");
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kKeystrokes; ++i) {
      const char c = char('a' + i % 26);
      const auto start = Clock::now();
      if (::write(master, &c, 1) != 1 || !ReadUntil(master, c)) {
        state.SkipWithError("no echo");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_BridgeKeystroke)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BridgeSetup(benchmark::State& state) {
  const int way = int(state.range(0));
  state.SetLabel(kWays[way]);
  if (!Ready(state)) return;
  auto args = TheWorld().Ssh(way);
  args.push_back("true");
  // A first run warms the resolution cache.
  (void)process::Run(ctx::Background(), TheWorld().Command("ssh", args));
  for (auto _ : state) {
    if (!process::Run(ctx::Background(), TheWorld().Command("ssh", args))) {
      state.SkipWithError("ssh failed");
      return;
    }
  }
}
BENCHMARK(BM_BridgeSetup)->DenseRange(0, 1)->Iterations(10)->Unit(benchmark::kMillisecond);

// A /proc file's text; "" when the process is gone (not a failure: the
// processes come and go while they are read).
std::string ProcFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The peak resident size (VmHWM) of pid, in KiB; 0 when it is gone.
double PeakKiB(pid_t pid) {
  const std::string status = ProcFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr);
}

// The children of parent, read from /proc.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcFile(e.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces, so read after ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char st = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == parent) {
      out.push_back(pid_t(std::stol(name)));
    }
  }
  return out;
}

void BM_BridgePeakMemory(benchmark::State& state) {
  if (!Ready(state)) return;
  World& w = TheWorld();
  double peak = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    process::Command cmd = w.Command("ssh", w.Ssh(0));
    cmd.args.push_back(kZeros);
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    auto p = process::Start(ctx::Background(), std::move(cmd));
    ::close(out[1]);
    if (!p) {
      ::close(out[0]);
      state.SkipWithError("ssh did not start");
      return;
    }
    // The bridge is ssh's ProxyCommand child; its high-water mark is read
    // while the bytes pass.
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        for (pid_t child : Children(p->Pid())) peak = std::max(peak, PeakKiB(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::vector<char> buf(1 << 20);
    while (::read(out[0], buf.data(), buf.size()) > 0) {
    }
    ::close(out[0]);
    done = true;
    watch.join();
    (void)p->Wait();
  }
  state.counters["peak_MiB"] = peak / 1024.0;
}
BENCHMARK(BM_BridgePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
