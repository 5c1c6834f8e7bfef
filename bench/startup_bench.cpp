// What the commands that other tools run before their own work cost: the
// real vdk started as those tools start it, beside the yardstick each one
// sits next to, in the same run. Each row runs its yardstick first, so the
// vdk row can give its ratio to it (x_yardstick):
//   BM_Version/1 `ssh -V`, /0 `vdk --version`
//   BM_ResolveQuiet/0 `vdk resolve -q` for a server in the warm resolver
//     cache (what ssh's Match exec runs before every connection), /1 for a
//     name that is no server (one request to the service); no yardstick
//   BM_CredentialPlugin/1 `kubectl version --client`, /0 `vdk kubernetes
//     authenticate` with the login at hand (kubectl's credential plugin)
//   BM_TrustStoreListServers/store:0..2/vdk:0 curl of the service, /vdk:1
//     `vdk list-servers` (one request), each trusting the service through
//     one of bench_stores.h's stores (S, R, D); the vdk rows also give their
//     difference to the vdk row of S (minus_S_ms)
// The fake service answers on loopback; the HOME holds one logged-in
// account of it. Counters: the run's peak resident memory (peak_rss_kib, as
// time(1) reports it). Aims: --version within 10 ms, resolve -q under 30 ms
// from the cache, the credential plugin within 60 ms, list-servers with D
// within 100 ms of S.
// VDK_BENCH_VDK names another vdk to run (an optimised build of it): the
// default is the build tree's, sanitizers included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#if __has_include("build_paths.h")  // only with the tests' programs
#include "build_paths.h"
#endif
#include "bench_stores.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

std::string Vdk() {
  const char* other = std::getenv("VDK_BENCH_VDK");
  if (other != nullptr && *other != '\0') return other;
#ifdef VDK_BINARY
  return VDK_BINARY;
#else
  return "";
#endif
}

// The fake service, a HOME holding one logged-in account of it, and the
// environment the programs run in.
struct Setup {
  vdktest::FakeService service;
  vdktest::TempDir home;
  std::vector<std::string> env;
  bool ok = false;

  Setup() {
    service.Respond(
        "/v1/teams/acme/kubernetes/clusters/c1/credentials", [](const httplib::Request&) {
          return vdktest::Answer(200, R"({"type":"token","token":"k8s-token","expiration":null})");
        });
    // list-servers' one request.
    service.Respond("/v1/teams/acme/servers", [](const httplib::Request&) {
      return vdktest::Answer(200, R"({"list":[]})");
    });
    service.AddHost({.name = "web01", .id = "srv-web01", .hostname = "web01.internal"});
    service.Start();
    if (service.Port() == 0) return;
    const auto data = home.Path() / "Library" / "Application Support" / "Vardeko";
    std::filesystem::create_directories(data);
    vdktest::WriteFile(data / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
    const std::string id = "11111111-1111-4111-8111-111111111111";
    nlohmann::ordered_json team{{"id", id},
                                {"name", "acme"},
                                {"user", "ann"},
                                {"url", service.Instance()},
                                {"token", "device-token"},
                                {"last_used", 1700000000},
                                {"client_token", "client-token"},
                                {"client_token_expires", "2099-01-01T00:00:00Z"},
                                {"token_refresh_after", "2099-01-01T00:00:00Z"},
                                {"product_type", ""}};
    vdktest::WriteFile(
        data / "state.json",
        nlohmann::ordered_json{{"version", "v1"}, {"teams", {team}}, {"default_team", id}}.dump(4));
    env = {"HOME=" + home.Path().string(), "PATH=/usr/local/bin:/usr/bin:/bin",
           "SSL_CERT_FILE=" + service.CACertFile().string(), "VDK_KEYRING=system",
           // A sanitizer build must not fail the run on its exit-time report.
           "ASAN_OPTIONS=detect_leaks=0"};
    ok = true;
  }
};

Setup& TheSetup() {
  static Setup* s = new Setup();
  return *s;
}

// Runs argv to its end under /usr/bin/time with stdout and stderr on
// /dev/null; the run's peak resident memory in KiB, or -1 when it could not
// run or ended with another status than want. The rusage of a child this
// process spawned would count this process's own memory (the child shares
// it until its exec); time(1) is small, so its child's figure is the
// program's.
long RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& rss_file, int want = 0) {
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> a, e;
  for (const auto& s : full) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != want) return -1;
  try {
    // time(1) notes a non-zero status on a line before the figure.
    std::string out = vdktest::ReadFile(rss_file);
    const size_t line = out.find_last_of('\n', out.size() > 1 ? out.size() - 2 : 0);
    return std::stol(line == std::string::npos ? out : out.substr(line + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

// The yardstick's mean time of each row, kept for the vdk row's ratio.
std::map<std::string, double>& Yardsticks() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

// Times argv `state.iterations()` times; with yardstick set, keeps the mean
// for row, else gives the ratio to the row's yardstick.
void Time(benchmark::State& state, const std::string& row, bool yardstick,
          const std::vector<std::string>& argv, int want = 0,
          const std::vector<std::string>* env = nullptr) {
  Setup& s = TheSetup();
  long peak = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const long rss = RunOnce(argv, env ? *env : s.env, (s.home.Path() / "rss").string(), want);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
    if (rss < 0) {
      state.SkipWithError("the program failed");
      return;
    }
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_kib"] = benchmark::Counter(double(peak));
  const double mean = total / double(state.iterations());
  state.counters["mean_ms"] = mean * 1000;
  if (yardstick) {
    Yardsticks()[row] = mean;
  } else if (auto it = Yardsticks().find(row); it != Yardsticks().end() && it->second > 0) {
    state.counters["x_yardstick"] = mean / it->second;
  }
}

bool Ready(benchmark::State& state, bool needs_vdk) {
  if (!TheSetup().ok) {
    state.SkipWithError("the fake service did not start");
    return false;
  }
  if (needs_vdk && Vdk().empty()) {
    state.SkipWithError("vdk is built with the tests only");
    return false;
  }
  return true;
}

void BM_Version(benchmark::State& state) {
  const bool ssh = state.range(0) == 1;
  state.SetLabel(ssh ? "ssh -V" : "vdk --version");
  if (!Ready(state, !ssh)) return;
  if (ssh) {
    Time(state, "version", true, {"/usr/bin/ssh", "-V"});
  } else {
    Time(state, "version", false, {Vdk(), "--version"});
  }
}
BENCHMARK(BM_Version)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ResolveQuiet(benchmark::State& state) {
  const bool unknown = state.range(0) == 1;
  state.SetLabel(unknown ? "no server: one request" : "server, warm cache");
  if (!Ready(state, true)) return;
  const std::string name = unknown ? "no-such-host" : "web01";
  const std::vector<std::string> argv = {Vdk(), "resolve", "-q", name};
  // The first run fills the cache (a server's answer is kept for 300 s).
  (void)RunOnce(argv, TheSetup().env, (TheSetup().home.Path() / "rss").string(), unknown ? 1 : 0);
  Time(state, "resolve", false, argv, unknown ? 1 : 0);
}
BENCHMARK(BM_ResolveQuiet)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CredentialPlugin(benchmark::State& state) {
  const bool kubectl = state.range(0) == 1;
  state.SetLabel(kubectl ? "kubectl version --client" : "vdk kubernetes authenticate");
  if (!Ready(state, !kubectl)) return;
  if (kubectl) {
    if (::access("/usr/bin/kubectl", X_OK) != 0) {
      state.SkipWithError("kubectl is not installed: no yardstick");
      return;
    }
    Time(state, "credential", true, {"/usr/bin/kubectl", "version", "--client"});
  } else {
    Time(state, "credential", false, {Vdk(), "kubernetes", "authenticate", "--cluster-id", "c1"});
  }
}
BENCHMARK(BM_CredentialPlugin)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const vdkbench::TrustStores& Stores() {
  static auto* stores = new vdkbench::TrustStores(TheSetup().service.CACertFile());
  return *stores;
}

void BM_TrustStoreListServers(benchmark::State& state) {
  const auto store = static_cast<vdkbench::Store>(state.range(0));
  const bool vdk = state.range(1) == 1;
  state.SetLabel(std::string(vdk ? "vdk list-servers, " : "curl, ") + vdkbench::StoreName(store));
  if (!Ready(state, vdk)) return;
  if (!Stores().error().empty()) {
    state.SkipWithError(Stores().error().c_str());
    return;
  }
  std::vector<std::string> env = TheSetup().env;
  for (const auto& [name, value] : Stores().Env(store)) {
    if (value) {
      process::SetEnv(env, name, *value);
    } else {
      process::UnsetEnv(env, name);
    }
  }
  const std::string row = std::string("store ") + vdkbench::StoreName(store);
  if (!vdk) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-o", "/dev/null"};
    for (const std::string& a : Stores().CurlArgs(store)) argv.push_back(a);
    argv.push_back(TheSetup().service.Instance() + "/teams/acme/servers");
    Time(state, row, true, argv, 0, &env);
    return;
  }
  // A first run, whose failure is told with what it said.
  process::Command first;
  first.name = Vdk();
  first.args = {"list-servers"};
  first.env = env;
  first.stdout_sink = process::Sink::Discard();
  first.stderr_sink = process::Sink::Capture();
  if (auto done = process::Run(ctx::Background(), first); !done) {
    auto exit = errors::As<process::ExitError>(done.error());
    state.SkipWithError(
        ("vdk list-servers: " + done.error().Message() + ": " + (exit ? exit->err : "")).c_str());
    return;
  }
  const std::vector<std::string> argv = {Vdk(), "list-servers"};
  Time(state, row, false, argv, 0, &env);
  static double s_mean_ms = 0;
  if (store == vdkbench::Store::kS) {
    s_mean_ms = state.counters["mean_ms"];
  } else if (s_mean_ms > 0) {
    state.counters["minus_S_ms"] = state.counters["mean_ms"] - s_mean_ms;
  }
}
BENCHMARK(BM_TrustStoreListServers)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"store", "vdk"})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
