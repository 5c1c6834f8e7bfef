// 1 GB over SSH, two ways in one run: `sshkit gateway-ssh` through the test
// gateway (testing/fake_gateway: TLS 1.3, client certificate, relaying to
// sshd) and `sshkit ssh` straight to the same sshd. The ratio of the first to
// the second (x_straight) is the figure. /0 downloads (a remote command's
// output), /1 uploads (sent to a remote command's standard input with
// --upload). Each run is one whole run of the program: connect, log in,
// 1 GB, exit. VDK_BENCH_SSHKIT names another sshkit to run.
// Measured on the release build in a quiet minute: downloads 394 MB/s
// through the gateway, 507 MB/s straight (x_straight 0.81); uploads 273
// against 394 MB/s (0.72) in a middling one. Both ways share the machine
// with sshd, so its load moves the ratio (0.5 to 0.86 in one night); the CPU
// counters move less.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_programs.h"
#include "process/process.h"
#include "testing/fake_gateway.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

constexpr uint64_t kTotal = 1000 * 1000 * 1000;

// The target, the gateway and the files, made once for the whole run.
struct GatewayWorld {
  vdktest::SshdServer sshd;
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  vdktest::CertAndKey gwid = vdktest::OpensslSelfSigned(dir.Path(), "gateway.test");
  vdktest::CertAndKey client = ca.IssueClient("vdk client");
  std::unique_ptr<vdktest::FakeGateway> gateway;
  bool ok = false;

  GatewayWorld() {
    if (!vdktest::SshdServer::Available()) return;
    sshd.Start();
    gateway = std::make_unique<vdktest::FakeGateway>(
        vdktest::FakeGatewayOptions{.identity = gwid, .client_ca_pem = ca.CertPEM()});
    gateway->Start();
    vdktest::WriteFile(dir.Path() / "pin.crt", gwid.cert_pem);
    vdktest::WriteFile(dir.Path() / "client.crt", client.cert_pem);
    vdktest::WriteFile(dir.Path() / "client.key", client.key_pem);
    vdktest::WriteFile(dir.Path() / "known_hosts", "target " + sshd.HostPublicKey() + "\n");
    vdktest::WriteFile(dir.Path() / "config",
                       "Host target\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd.Port()) +
                           "\n  User " + sshd.User() + "\n  IdentityFile " +
                           sshd.ClientKeyPath().string() +
                           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                           (dir.Path() / "known_hosts").string() + "\n  HostKeyAlias target\n");
    ok = sshd.Port() != 0 && !gateway->Addr().empty() && !vdkbench::Sshkit().empty();
  }

  // The run's arguments: a download of kTotal bytes (the remote command's
  // output), or with upload as much sent to its standard input.
  std::vector<std::string> Args(bool through_gateway, bool upload) const {
    const std::string config = (dir.Path() / "config").string();
    std::vector<std::string> args = {"ssh", "-F", config};
    if (upload) args.insert(args.end(), {"--upload", std::to_string(kTotal)});
    if (through_gateway) {
      args.insert(
          args.end(),
          {"--gateway", gateway->Addr(), "--pin", (dir.Path() / "pin.crt").string(), "--cert",
           (dir.Path() / "client.crt").string(), "--key", (dir.Path() / "client.key").string(),
           "--mode", "ssh", "--hops", "127.0.0.1:" + std::to_string(sshd.Port())});
      args[0] = "gateway-ssh";
    }
    args.insert(args.end(), {"target", "--"});
    if (upload) {
      args.insert(args.end(), {"dd", "of=/dev/null", "bs=65536", "status=none"});
    } else {
      args.insert(args.end(), {"head", "-c", std::to_string(kTotal), "/dev/zero"});
    }
    return args;
  }
};

GatewayWorld& TheGatewayWorld() {
  static GatewayWorld* world = new GatewayWorld();  // lives until exit: sshd stops with the process
  return *world;
}

// One run of sshkit: its wall time and CPU time, and the CPU time of this
// process meanwhile (the test gateway's threads), in seconds.
struct Run {
  double wall = 0, client_cpu = 0, gateway_cpu = 0;
};

errors::Result<Run> RunOnce(const GatewayWorld& w, bool through_gateway, bool upload) {
  process::Command cmd;
  cmd.name = vdkbench::Sshkit();
  cmd.args = w.Args(through_gateway, upload);
  cmd.UnsetEnv("SSH_AUTH_SOCK");
  cmd.stdout_sink = process::Sink::Discard();
  cmd.stderr_sink = process::Sink::Discard();
  const double children = vdkbench::CpuSeconds(RUSAGE_CHILDREN),
               self = vdkbench::CpuSeconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  auto r = process::Run(ctx::Background(), std::move(cmd));
  if (!r) return errors::Fail(r.error());
  return Run{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             vdkbench::CpuSeconds(RUSAGE_CHILDREN) - children,
             vdkbench::CpuSeconds(RUSAGE_SELF) - self};
}

// Each iteration runs both ways back to back, the first one first in odd
// iterations: this machine's speed drifts by more than the gap being
// measured, so a ratio counts only within one pair. The time is the
// gateway run's; straight_MBps is the straight runs' rate and x_straight
// the geometric mean of the pairs' ratios (gateway rate over straight).
// CPU seconds per GB, less subject to the machine's drift: sshkit's through
// the gateway (cpu_client) and straight (cpu_client_straight), and the test
// gateway's (cpu_gateway). sshd's own is the same both ways.
void BM_GatewaySSH(benchmark::State& state) {
  GatewayWorld& w = TheGatewayWorld();
  if (!w.ok) {
    state.SkipWithError("no sshd, gateway or sshkit");
    return;
  }
  Run sum[2];
  double log_ratio = 0;
  int pairs = 0;
  for (auto _ : state) {
    errors::Result<Run> runs[2];
    const bool gateway_first = pairs % 2 == 0;
    for (bool through_gateway : {gateway_first, !gateway_first}) {
      runs[through_gateway ? 0 : 1] = RunOnce(w, through_gateway, state.range(0) == 1);
    }
    for (const auto& r : runs) {
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
    state.SetIterationTime(runs[0]->wall);
    for (int i : {0, 1}) {
      sum[i].wall += runs[i]->wall;
      sum[i].client_cpu += runs[i]->client_cpu;
      sum[i].gateway_cpu += runs[i]->gateway_cpu;
    }
    log_ratio += std::log(runs[1]->wall / runs[0]->wall);
    ++pairs;
  }
  const double gb = double(kTotal) * pairs / 1e9;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.counters["straight_MBps"] = gb * 1e3 / sum[1].wall;
  state.counters["x_straight"] = std::exp(log_ratio / pairs);
  state.counters["cpu_client"] = sum[0].client_cpu / gb;
  state.counters["cpu_client_straight"] = sum[1].client_cpu / gb;
  state.counters["cpu_gateway"] = sum[0].gateway_cpu / gb;
  state.SetLabel(std::string(state.range(0) == 1 ? "upload" : "download") +
                 ": gateway-ssh through the test gateway, beside ssh straight to sshd");
}
BENCHMARK(BM_GatewaySSH)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
