// The `vdk ssh` bridge (the real ssh through `vdk proxycommand`) against
// plain OpenSSH with the same kind of certificate, on loopback: the fake
// service, a target sshd and a bastion sshd trusting its SSH CA, and an
// enrolled, logged-in temporary HOME, made once for the run. Each row runs
// direct ssh first, so the bridge's row can give its ratio to it
// (x_direct: the bridge's time over direct's):
//   BM_BridgeTransfer/1 direct ssh, /0 bridge, /2 ssh -J via the bastion:
//     1 GB of the target's /dev/zero read through each, after a first
//     connection that warms the bridge's resolution cache
//   BM_BridgeKeystroke: one byte typed at a remote terminal and its echo
//     back, through direct ssh, ssh -J via the bastion (two hops more, as
//     the bridge has) and the bridge, open side by side and typed at in
//     turn; median and p99 of each over 1,000 keystrokes, and the bridge's
//     difference to direct ssh and to ssh -J
//   BM_BridgeSetup/1 direct ssh, /0 bridge with a warm resolution cache:
//     connect, run `true`, leave
//   BM_VdkSshSetup/10, /10000: `vdk ssh --command true` with a warm
//     resolution cache beside that many entries older runs left in each
//     store; the median and what the stores hold afterwards
//   BM_VdkSshTrustStore/0, /1: `vdk ssh --command true` with a warm
//     resolution cache, trusting the service through bench_stores.h's
//     store S (the CA alone) or R (the system bundle and the CA); the
//     median, and R's difference to S (minus_S_ms; aim: within 50 ms)
//   BM_BridgeForward/1 `ssh -L`, /0 `ssh -L` through the bridge: 1 GB read
//     from a local source through the forward
//   BM_BridgeScp/1 direct scp, /0 scp through the bridge: a 1 GB file of
//     the target copied to /dev/null
//   BM_BridgePeakMemory/0 `ssh ... head -c 1G /dev/zero`, /1 500 MB sent to
//     a remote reader slower than the link: the proxycommand process's peak
//     resident size (VmHWM, peak_MiB) and the most of its own anonymous
//     memory seen (RssAnon, anon_MiB), read from /proc every 50 ms while
//     the bytes pass
// Aims: the bridge within 1.05x of direct ssh and ahead of ssh -J; a
// keystroke no slower than through ssh -J; set-up within 1.2x; whatever the
// size, under 16 MiB of its own memory (the program's file pages are the
// page cache's, shared) and a peak resident size under 40 MiB. Figures from
// a debug (sanitizer) build say little:
// build the program in release to measure.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_stores.h"
#if __has_include("build_paths.h")  // only with the tests' programs
#include "build_paths.h"
#endif
#include "pkistore/pkistore.h"
#include "process/process.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/free_port.h"
#include "testing/proc.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "timestamp/timestamp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kTransferBytes = 1000 * 1000 * 1000;
constexpr uint64_t kUploadBytes = 500 * 1000 * 1000;
constexpr int kKeystrokes = 1000;

// Direct ssh's figure of each row, kept for the bridge's ratio.
std::map<std::string, double>& DirectFigures() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

// Keeps direct's figure of row (way 1), or gives the other way's ratio to
// it in the counter name.
void Compare(benchmark::State& state, const std::string& row, int way, double figure) {
  if (way == 1) {
    DirectFigures()[row] = figure;
    return;
  }
  auto it = DirectFigures().find(row);
  if (it == DirectFigures().end() || it->second <= 0) return;
  state.counters["x_direct"] = figure / it->second;
}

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
    // A sparse file: scp reads 1 GB without the disk holding it.
    if (std::ofstream f(dir.Path() / "1g.bin"); f) {
      f.seekp(std::streamoff(kTransferBytes - 1));
      f.put('\0');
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
    auto args = Config(way);
    args.push_back(way == 2 ? "jumped" : "target");
    return args;
  }
  // The "-F FILE" of a way.
  std::vector<std::string> Config(int way) const {
    return {"-F", (dir.Path() / (way == 0 ? "bridge.config" : "direct.config")).string()};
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
  // A first connection warms the resolution cache, as in the set-up row:
  // the time is the relay's, not that of the first connection's key pair
  // and service calls.
  auto warm = TheWorld().Ssh(way);
  warm.push_back("true");
  (void)process::Run(ctx::Background(), TheWorld().Command("ssh", warm));
  for (auto _ : state) {
    auto args = TheWorld().Ssh(way);
    args.push_back(kZeros);
    const auto start = Clock::now();
    const uint64_t got = ReadAll(TheWorld().Command("ssh", args));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    if (got != kTransferBytes) {
      state.SkipWithError(("short read: " + std::to_string(got)).c_str());
      return;
    }
    Compare(state, "transfer", way, secs);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_BridgeTransfer)
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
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

// ssh of one way on a terminal of its own, running a remote `cat` on a
// remote terminal that echoes what is typed.
class Terminal {
 public:
  explicit Terminal(int way) {
    auto args = TheWorld().Ssh(way);
    args.insert(args.begin(), "-tt");
    args.push_back("stty -icanon; echo READY; cat");
    process::Command cmd = TheWorld().Command("ssh", args);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // The local terminal echoes nothing itself: what comes back is the
      // remote terminal's echo, whether or not ssh has set raw mode yet.
      termios raw{};
      if (::tcgetattr(STDIN_FILENO, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      }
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
    ready_ = pid_ > 0 && ReadUntil(master_, 'Y');
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Ready() const { return ready_; }
  // Microseconds from typing c to its echo; a negative figure when no echo
  // came.
  double Keystroke(char c) {
    const auto start = Clock::now();
    if (::write(master_, &c, 1) != 1 || !ReadUntil(master_, c)) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool ready_ = false;
};

// The three ways' keystrokes taken in turn, each round starting at another
// way, so that what the machine's load does in between falls on all three
// alike.
void BM_BridgeKeystroke(benchmark::State& state) {
  state.SetLabel("direct ssh, ssh -J and the bridge in turn");
  if (!Ready(state)) return;
  constexpr int kOrder[] = {1, 2, 0};  // direct, -J, bridge
  std::vector<std::unique_ptr<Terminal>> terms(3);
  for (int way : kOrder) {
    terms[size_t(way)] = std::make_unique<Terminal>(way);
    if (!terms[size_t(way)]->Ready()) {
      state.SkipWithError(
          (std::string("the remote terminal did not start: ") + kWays[way]).c_str());
      return;
    }
  }
  std::vector<std::vector<double>> us(3);
  for (auto _ : state) {
    for (auto& u : us) u.clear();
    for (int i = 0; i < kKeystrokes; ++i) {
      const char c = char('a' + i % 26);
      for (int k = 0; k < 3; ++k) {
        const int way = kOrder[(i + k) % 3];
        const double t = terms[size_t(way)]->Keystroke(c);
        if (t < 0) {
          state.SkipWithError((std::string("no echo: ") + kWays[way]).c_str());
          return;
        }
        us[size_t(way)].push_back(t);
      }
    }
  }
  double median[3];
  const char* const kNames[] = {"bridge", "direct", "jump"};
  for (int way : kOrder) {
    auto& u = us[size_t(way)];
    std::sort(u.begin(), u.end());
    median[way] = u[u.size() / 2];
    state.counters[std::string(kNames[way]) + "_median_us"] = median[way];
    state.counters[std::string(kNames[way]) + "_p99_us"] = u[u.size() * 99 / 100];
  }
  state.counters["bridge_over_direct_us"] = median[0] - median[1];
  state.counters["bridge_over_jump_us"] = median[0] - median[2];
  state.counters["jump_over_direct_us"] = median[2] - median[1];
}
BENCHMARK(BM_BridgeKeystroke)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BridgeSetup(benchmark::State& state) {
  const int way = int(state.range(0));
  state.SetLabel(kWays[way]);
  if (!Ready(state)) return;
  auto args = TheWorld().Ssh(way);
  args.push_back("true");
  // A first run warms the resolution cache.
  (void)process::Run(ctx::Background(), TheWorld().Command("ssh", args));
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!process::Run(ctx::Background(), TheWorld().Command("ssh", args))) {
      state.SkipWithError("ssh failed");
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
  }
  Compare(state, "setup", way, total / double(state.iterations()));
}
BENCHMARK(BM_BridgeSetup)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// `vdk ssh --command true` with a warm resolution cache, with n entries
// that older runs left in each store (the credential store: certificates
// valid for an hour with their keys and "-cert" copies, configurations
// stamped a day ahead; the known_hosts store: files stamped a day ahead),
// written ten minutes before. A run's set-up must not grow with them.
void FillStores(const fs::path& data, int64_t n) {
  const fs::path ssh = data / "ssh", known = data / "ssh_known_hosts";
  for (const fs::path& d : {ssh, known}) {
    // A bridge of an earlier row may still be removing its own files here
    // as it ends: a file gone under the walk is not a failure, another
    // walk takes what is left.
    std::error_code ec;
    for (int tries = 0; tries < 100 && (fs::remove_all(d, ec), ec); ++tries) {
    }
    if (ec) throw fs::filesystem_error("cannot empty the store", d, ec);
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  auto cert = TheWorld().service.SSHCA().Issue({TheWorld().target.User()}, "-1m:+1h");
  const auto stamped = [](int seconds_ahead) {
    return pkistore::StampedHeader(timestamp::Now().Add(std::chrono::seconds(seconds_ahead)))
        .value_or("");
  };
  const std::string config = stamped(86400) + "Host x\n  HostName x.internal\n";
  const auto written = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  auto put = [&](const fs::path& p, const std::string& content) {
    vdktest::WriteFile(p, content, 0600);
    fs::last_write_time(p, written);
  };
  char id[64];  // 40 hex digits and up to 19 decimal ones
  for (int64_t i = 0; i < n; ++i) {
    std::snprintf(id, sizeof id, "%040llx%lld", static_cast<unsigned long long>(i),
                  static_cast<long long>(i));
    switch (i % 4) {
      case 0:
        put(ssh / (std::string(id) + "-cert.pub"), cert.certificate_line + "\n");
        break;
      case 1:
        put(ssh / id, cert.private_key_pem);
        break;
      case 2:
        put(ssh / (std::string(id) + "-cert"), cert.certificate_line + "\n");
        break;
      default:
        put(ssh / (std::string(id) + ".config"), config);
        break;
    }
    put(known / id, stamped(86400) + "h" + std::to_string(i) + " ssh-ed25519 AAAA\n");
  }
}

size_t FilesIn(const fs::path& dir) {
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir)) count += e.is_regular_file() ? 1 : 0;
  return count;
}

// Runs cmd, a `vdk ssh`, once to warm the resolution cache, then for each
// iteration; the median in ms (also the median_ms counter), or -1 with the
// benchmark skipped when a run failed.
double MedianVdkSsh(benchmark::State& state, const process::Command& cmd) {
  (void)process::Run(ctx::Background(), cmd);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!process::Run(ctx::Background(), cmd)) {
      state.SkipWithError("vdk ssh failed");
      return -1;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    times.push_back(secs);
  }
  std::sort(times.begin(), times.end());
  const double median_ms = times[times.size() / 2] * 1000;
  state.counters["median_ms"] = median_ms;
  return median_ms;
}

void BM_VdkSshSetup(benchmark::State& state) {
  const int64_t entries = state.range(0);
  state.SetLabel(std::to_string(entries) + " entries in each store");
  if (!Ready(state)) return;
  World& w = TheWorld();
  const fs::path data = w.home.Path() / "Library" / "Application Support" / "Vardeko";
  FillStores(data, entries);
  if (MedianVdkSsh(state, w.Command(Vdk(), {"ssh", "--command", "true", "target"})) < 0) return;
  // What the runs left: the entries put there, and nothing of their own.
  state.counters["ssh_store_files"] = double(FilesIn(data / "ssh"));
  state.counters["known_hosts_files"] = double(FilesIn(data / "ssh_known_hosts"));
}
BENCHMARK(BM_VdkSshSetup)
    ->Arg(10)
    ->Arg(10000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_VdkSshTrustStore(benchmark::State& state) {
  const auto store = static_cast<vdkbench::Store>(state.range(0));
  state.SetLabel(vdkbench::StoreName(store));
  if (!Ready(state)) return;
  World& w = TheWorld();
  static auto* stores = new vdkbench::TrustStores(w.service.CACertFile());
  if (!stores->error().empty()) {
    state.SkipWithError(stores->error().c_str());
    return;
  }
  FillStores(w.home.Path() / "Library" / "Application Support" / "Vardeko", 10);
  process::Command cmd = w.Command(Vdk(), {"ssh", "--command", "true", "target"});
  stores->Apply(store, cmd);
  const double median_ms = MedianVdkSsh(state, cmd);
  if (median_ms < 0) return;
  static double s_median_ms = 0;
  if (store == vdkbench::Store::kS) {
    s_median_ms = median_ms;
  } else if (s_median_ms > 0) {
    state.counters["minus_S_ms"] = median_ms - s_median_ms;
  }
}
BENCHMARK(BM_VdkSshTrustStore)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BridgeForward(benchmark::State& state) {
  const int way = int(state.range(0));
  state.SetLabel(way == 0 ? "ssh -L through the bridge" : "ssh -L");
  if (!Ready(state)) return;
  World& w = TheWorld();
  vdkbench::SourceServer source(kTransferBytes);
  const std::string listen = "127.0.0.1:" + std::to_string(vdktest::FreeLoopbackPort());
  auto args = w.Config(way);
  args.insert(args.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                           listen + ":" + source.Address(), "target"});
  auto p = process::Start(ctx::Background(), w.Command("ssh", args));
  if (!p) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  if (!vdkbench::WaitListening(listen)) {
    state.SkipWithError("ssh -L never listened");
  } else {
    for (auto _ : state) {
      const auto start = Clock::now();
      const uint64_t got = vdkbench::Drain(listen);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(secs);
      if (got != kTransferBytes) {
        state.SkipWithError(("short read: " + std::to_string(got)).c_str());
        break;
      }
      Compare(state, "forward", way, secs);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTransferBytes));
  }
  (void)p->Signal(SIGTERM);
  (void)p->Wait();
}
BENCHMARK(BM_BridgeForward)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BridgeScp(benchmark::State& state) {
  const int way = int(state.range(0));
  state.SetLabel(way == 0 ? "scp through the bridge" : "scp");
  if (!Ready(state)) return;
  World& w = TheWorld();
  auto args = w.Config(way);
  args.insert(args.end(), {"-q", "target:" + (w.dir.Path() / "1g.bin").string(), "/dev/null"});
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = process::Run(ctx::Background(), w.Command("scp", args));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    if (!done) {
      state.SkipWithError(done.error().Message().c_str());
      return;
    }
    Compare(state, "scp", way, secs);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_BridgeScp)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Writes n zero bytes to fd, then closes it.
void Feed(int fd, uint64_t n) {
  std::vector<char> zeros(1 << 20);
  while (n > 0) {
    const ssize_t w = ::write(fd, zeros.data(), std::min<uint64_t>(n, zeros.size()));
    if (w <= 0) break;
    n -= uint64_t(w);
  }
  ::close(fd);
}

// A remote reader slower than the link: 1 MiB, then a 10 ms pause.
const std::string kSlowReader =
    "exec /usr/bin/python3 -c 'import sys,time\n"
    "while sys.stdin.buffer.read(1 << 20): time.sleep(0.01)'";

void BM_BridgePeakMemory(benchmark::State& state) {
  const bool upload = state.range(0) == 1;
  state.SetLabel(upload ? "500 MB upload to a slow reader" : "1 GB download");
  if (!Ready(state)) return;
  World& w = TheWorld();
  double peak = 0, anon = 0;
  for (auto _ : state) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    process::Command cmd = w.Command("ssh", w.Ssh(0));
    cmd.args.push_back(upload ? kSlowReader : kZeros);
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    cmd.stdin_source = process::Stdin::Fd(in[0]);
    auto p = process::Start(ctx::Background(), std::move(cmd));
    ::close(out[1]);
    ::close(in[0]);
    if (!p) {
      ::close(out[0]);
      ::close(in[1]);
      state.SkipWithError("ssh did not start");
      return;
    }
    // The bridge is ssh's ProxyCommand child; its high-water mark and its
    // own (anonymous) memory are read while the bytes pass.
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        for (pid_t child : vdktest::ChildrenOf(p->Pid())) {
          peak = std::max(peak, vdktest::StatusKiB(child, "VmHWM:"));
          anon = std::max(anon, vdktest::StatusKiB(child, "RssAnon:"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread feed;
    if (upload) {
      feed = std::thread([fd = in[1]] { Feed(fd, kUploadBytes); });
    } else {
      ::close(in[1]);
    }
    std::vector<char> buf(1 << 20);
    while (::read(out[0], buf.data(), buf.size()) > 0) {
    }
    ::close(out[0]);
    if (feed.joinable()) feed.join();
    (void)p->Wait();
    done = true;
    watch.join();
  }
  state.counters["peak_MiB"] = peak / 1024.0;
  state.counters["anon_MiB"] = anon / 1024.0;
}
BENCHMARK(BM_BridgePeakMemory)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
