// The real ssh reading 1 GB from the real sshd three ways: directly, through
// the relay test program of this package's server and client (as its
// ProxyCommand), and through sshd itself as a jump host (the ProxyCommand
// that ssh -J runs). The ratios of relay and jump to direct are the figures
// to watch:
//   BM_SshThrough/0 direct, /1 our relay, /2 jump host, /3 and /4 the
//   relay with the bridge's first-form and default channel relays (null
//   observer)
#include <benchmark/benchmark.h>

#if __has_include("build_paths.h")  // only with the tests' programs
#include "build_paths.h"
#endif
#include "process/process.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

constexpr uint64_t kRelayTotal = 1000 * 1000 * 1000;

vdktest::SshdServer& RelaySshd() {
  static vdktest::SshdServer* sshd = [] {
    auto* s = new vdktest::SshdServer();
    s->Start();
    return s;
  }();
  return *sshd;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

void BM_SshThrough(benchmark::State& state) {
  static const char* kWays[] = {"direct", "relay", "jump", "bridge-form1", "bridge-form3"};
  state.SetLabel(kWays[state.range(0)]);
#ifndef SSH_TEST_RELAY
  state.SkipWithError("the relay is built with the tests only");
  return;
#else
  if (!vdktest::SshdServer::Available() || RelaySshd().Port() == 0) {
    state.SkipWithError("no sshd");
    return;
  }
  static vdktest::TempDir dir;
  std::string host_key = (dir.Path() / "relay_host").string();
  if (state.range(0) == 1 || state.range(0) >= 3) {
    process::Command keygen;
    keygen.name = "ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", host_key};
    (void)process::Run(ctx::Background(), keygen);
  }
  vdktest::SshdServer& sshd = RelaySshd();
  for (auto _ : state) {
    process::Command cmd;
    cmd.name = "ssh";
    cmd.args = sshd.ClientArgs();
    if (state.range(0) == 1 || state.range(0) >= 3) {
      std::string relay = std::string(SSH_TEST_RELAY) + " ";
      if (state.range(0) >= 3)
        relay = std::string(PROXYCOMMAND_TEST_RELAY) + (state.range(0) == 3 ? " 1 " : " 3 ");
      cmd.args.insert(cmd.args.begin(),
                      {"-o",
                       "ProxyCommand=" + relay + host_key + " " + std::to_string(sshd.Port()) +
                           " " + sshd.User() + " " + sshd.ClientKeyPath().string(),
                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
    } else if (state.range(0) == 2) {
      std::vector<std::string> jump = sshd.ClientArgs();
      jump.pop_back();  // the host
      cmd.args.insert(cmd.args.begin(),
                      {"-o", "ProxyCommand=ssh " + Joined(jump) + " -W %h:%p 127.0.0.1"});
    }
    cmd.args.push_back("head -c " + std::to_string(kRelayTotal) + " /dev/zero");
    auto out = process::Run(ctx::Background(), cmd);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kRelayTotal));
#endif
}
BENCHMARK(BM_SshThrough)
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
