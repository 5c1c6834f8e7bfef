// 1 GB of a remote command's output over SSH, two ways in one run: `sshkit
// gateway-ssh` through the test gateway (testing/fake_gateway: TLS 1.3,
// client certificate, relaying to sshd) and `sshkit ssh` straight to the
// same sshd. The ratio of the first to the second is the figure to watch:
//   BM_GatewaySSH/0 through the gateway, /1 direct
// Each iteration is one whole run of the program: connect, log in, 1 GB to
// /dev/null, exit. VDK_BENCH_SSHKIT names another sshkit to run.
// Measured on the dev (sanitizer) build, gateway and sshkit alike, on a
// loaded machine: 14.8 s through the gateway, 4.5 s direct (3.3x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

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
struct World {
  vdktest::SshdServer sshd;
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  vdktest::CertAndKey gwid = vdktest::OpensslSelfSigned(dir.Path(), "gateway.test");
  vdktest::CertAndKey client = ca.IssueClient("vdk client");
  std::unique_ptr<vdktest::FakeGateway> gateway;
  bool ok = false;

  World() {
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

  std::vector<std::string> Args(bool through_gateway) const {
    const std::string config = (dir.Path() / "config").string();
    std::vector<std::string> args = {"ssh", "-F", config};
    if (through_gateway) {
      args = {"gateway-ssh",
              "-F",
              config,
              "--gateway",
              gateway->Addr(),
              "--pin",
              (dir.Path() / "pin.crt").string(),
              "--cert",
              (dir.Path() / "client.crt").string(),
              "--key",
              (dir.Path() / "client.key").string(),
              "--mode",
              "ssh",
              "--hops",
              "127.0.0.1:" + std::to_string(sshd.Port())};
    }
    for (const std::string& word :
         {std::string("target"), std::string("--"), std::string("head"), std::string("-c"),
          std::to_string(kTotal), std::string("/dev/zero")}) {
      args.push_back(word);
    }
    return args;
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until exit: sshd stops with the process
  return *world;
}

void BM_GatewaySSH(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("no sshd, gateway or sshkit");
    return;
  }
  const bool through_gateway = state.range(0) == 0;
  for (auto _ : state) {
    process::Command cmd;
    cmd.name = vdkbench::Sshkit();
    cmd.args = w.Args(through_gateway);
    cmd.UnsetEnv("SSH_AUTH_SOCK");
    cmd.stdout_sink = process::Sink::Discard();
    cmd.stderr_sink = process::Sink::Discard();
    auto r = process::Run(ctx::Background(), std::move(cmd));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.SetLabel(through_gateway ? "gateway-ssh through the test gateway" : "ssh straight to sshd");
}
BENCHMARK(BM_GatewaySSH)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
