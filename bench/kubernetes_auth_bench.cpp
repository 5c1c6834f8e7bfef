// What every kubectl command pays for its credential: one run of
// `vdk kubernetes authenticate` against the fake service on loopback, beside
// `kubectl version --client` (kubectl's own start-up) in the same run.
//   BM_CredentialPlugin/0 vdk kubernetes authenticate, /1 kubectl version --client
// Counters: wall time per run (the benchmark's time) and the run's peak
// resident memory (peak_rss_kib, as time(1) reports it).
// VDK_BENCH_VDK names another vdk to run (an optimised build of it): the
// default is the build tree's, sanitizers included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

// The fake service, a HOME holding one logged-in account of it, and the
// environment both programs run in.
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
// run or failed. The rusage of a child this process spawned would count
// this process's own memory (the child shares it until its exec); time(1)
// is small, so its child's figure is the program's.
long RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& rss_file) {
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  try {
    return std::stol(vdktest::ReadFile(rss_file));
  } catch (const std::exception&) {
    return -1;
  }
}

void BM_CredentialPlugin(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  std::vector<std::string> argv;
  if (state.range(0) == 0) {
    const char* other = std::getenv("VDK_BENCH_VDK");
    argv = {other != nullptr ? other : VDK_BINARY, "kubernetes", "authenticate", "--cluster-id",
            "c1"};
  } else {
    if (::access("/usr/bin/kubectl", X_OK) != 0) {
      state.SkipWithError("kubectl is not installed");
      return;
    }
    argv = {"/usr/bin/kubectl", "version", "--client"};
  }
  long peak = 0;
  for (auto _ : state) {
    const long rss = RunOnce(argv, s.env, (s.home.Path() / "rss").string());
    if (rss < 0) {
      state.SkipWithError("the program failed");
      return;
    }
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_kib"] = benchmark::Counter(double(peak));
}
BENCHMARK(BM_CredentialPlugin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
