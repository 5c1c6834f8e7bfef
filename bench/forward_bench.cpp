// 1 GB read through a local port forward over a chain of two real sshd
// servers, three ways: `sshkit forward` with the last hop reached by a
// channel of the first (native), the same with nc run on the first
// (netcat), and OpenSSH's own `ssh -J ... -L` through the same servers.
// The ratios of the first two to the third are the figures to watch:
//   BM_ForwardThrough/0 native, /1 netcat, /2 ssh -J -L
// Only the transfer is timed; the chain and the forwarder are set up first.
// VDK_BENCH_SSHKIT names another sshkit to run (an optimised build of it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_programs.h"
#include "process/process.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/free_port.h"
#include "testing/owned_child.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

constexpr uint64_t kForwardTotal = 1000 * 1000 * 1000;

// Two sshd servers, made once for the whole run.
struct Chain {
  vdktest::SshdServer s1, s2;
  vdktest::TempDir dir;
  bool ok = false;

  Chain() {
    if (!vdktest::SshdServer::Available()) return;
    s1.Start();
    s2.Start();
    ok = s1.Port() != 0 && s2.Port() != 0;
    vdktest::WriteFile(dir.Path() / "known_hosts",
                       "hop1 " + s1.HostPublicKey() + "\nhop2 " + s2.HostPublicKey() + "\n");
  }

  std::string Block(const std::string& alias, const vdktest::SshdServer& s,
                    const std::string& key_alias) const {
    return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(s.Port()) +
           "\n  User " + s.User() + "\n  IdentityFile " + s.ClientKeyPath().string() +
           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir.Path() / "known_hosts").string() +
           "\n  HostKeyAlias " + key_alias + "\n";
  }

  // Our chain: h2 through h1 by method.
  std::string OurConfig(const std::string& method) const {
    const auto p = dir.Path() / ("vdk_" + method + ".config");
    vdktest::WriteFile(
        p, Block("h1", s1, "hop1") + Block("h2", s2, "hop2") +
               "Host h2\n  ProxyCommand {\"host\":\"h1\",\"port_forward_method\":\"" + method +
               "\"}\n");
    return p.string();
  }

  // OpenSSH's: j2 with j1 as its jump host.
  std::string SshConfig() const {
    const auto p = dir.Path() / "ssh.config";
    vdktest::WriteFile(p, Block("j1", s1, "hop1") + "  StrictHostKeyChecking yes\n" +
                              Block("j2", s2, "hop2") +
                              "  StrictHostKeyChecking yes\n  ProxyJump j1\n");
    return p.string();
  }
};

Chain& TheChain() {
  static Chain* chain = new Chain();
  return *chain;
}

// Starts the forwarder of way to dest; returns its listen address, or ""
// with *err set.
std::string StartForwarder(int way, const std::string& dest, std::optional<process::Process>* p,
                           std::string* err) {
  Chain& chain = TheChain();
  process::Command cmd;
  cmd.UnsetEnv("SSH_AUTH_SOCK");
  cmd.stderr_sink = process::Sink::Discard();
  if (way < 2) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *err = "pipe";
      return "";
    }
    cmd.name = vdkbench::Sshkit();
    cmd.args = {"forward", "-F", chain.OurConfig(way == 0 ? "native" : "nc"), "h2", dest};
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    auto started = vdktest::StartOwned(ctx::Background(), std::move(cmd));
    ::close(out[1]);
    if (!started) {
      ::close(out[0]);
      *err = started.error().Message();
      return "";
    }
    p->emplace(std::move(*started));
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    if (line.empty()) *err = "sshkit forward failed";
    return line;
  }
  const int port = vdktest::FreeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  cmd.name = "ssh";
  cmd.args = {"-F", chain.SshConfig(),   "-N", "-o", "ExitOnForwardFailure=yes",
              "-L", listen + ":" + dest, "j2"};
  auto started = vdktest::StartOwned(ctx::Background(), std::move(cmd));
  if (!started) {
    *err = started.error().Message();
    return "";
  }
  p->emplace(std::move(*started));
  if (vdkbench::WaitListening(listen)) return listen;
  *err = "ssh -L never listened";
  return "";
}

void BM_ForwardThrough(benchmark::State& state) {
  static const char* kWays[] = {"native", "netcat", "ssh -J -L"};
  const int way = int(state.range(0));
  state.SetLabel(kWays[way]);
  if (way < 2 && vdkbench::Sshkit().empty()) {
    state.SkipWithError("sshkit is built with the tests only");
    return;
  }
  if (!TheChain().ok) {
    state.SkipWithError("no sshd");
    return;
  }
  vdkbench::SourceServer source(kForwardTotal);
  std::optional<process::Process> p;
  std::string err;
  const std::string listen = StartForwarder(way, source.Address(), &p, &err);
  if (listen.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t got = vdkbench::Drain(listen);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (got != kForwardTotal) {
      state.SkipWithError(("short read: " + std::to_string(got)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kForwardTotal));
  (void)p->Signal(SIGTERM);
  (void)p->Wait();
}
BENCHMARK(BM_ForwardThrough)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
