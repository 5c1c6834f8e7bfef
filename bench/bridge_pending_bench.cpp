// The test bridge under a ControlMaster whose target (paramiko) confirms the
// first session and then answers no session open: 50 sessions wait on
// their opens, and their ssh clients are then ended. The bridge's threads,
// read from /proc, before them (threads_before), once all 50 wait
// (threads_pending) and 3 s after their clients have ended
// (threads_after):
//   BM_BridgeSilentTarget/3 the default relay, /1 the first relay
// Aim: threads_after within 4 of threads_before. Build in release to
// measure (a sanitizer's threads and allocator say little).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if __has_include("build_paths.h")  // only with the tests' programs
#include "build_paths.h"
#endif
#include "process/process.h"
#include "testing/files.h"
#include "testing/paramiko_peer.h"
#include "testing/proc.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 50;

#ifdef PROXYCOMMAND_TEST_BRIDGE
// ssh with no configuration file or host key checks, through proxy.
process::Command Ssh(const std::string& proxy, std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = "ssh";
  cmd.args = {"-F", "/dev/null",
              "-o", "BatchMode=yes",
              "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null",
              "-o", "ProxyCommand=" + proxy};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdout_sink = process::Sink::Discard();
  cmd.stderr_sink = process::Sink::Discard();
  return cmd;
}

double Threads(pid_t pid) { return vdktest::StatusKiB(pid, "Threads:"); }

// The thread count once no thread has come or gone for a second.
double SettledThreads(pid_t pid) {
  double n = Threads(pid);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = Threads(pid);
    if (now != n) since = std::chrono::steady_clock::now();
    n = now;
  }
  return n;
}

int Silent(const vdktest::ParamikoPeer& target) {
  int n = 0;
  for (const auto& e : target.Events()) n += e.value("event", "") == "open_silent";
  return n;
}
#endif

void BM_BridgeSilentTarget(benchmark::State& state) {
#ifndef PROXYCOMMAND_TEST_BRIDGE
  state.SkipWithError("the test bridge is built with the tests only");
#else
  if (!vdktest::ParamikoPeer::Available()) {
    state.SkipWithError("no python3-paramiko");
    return;
  }
  for (auto _ : state) {
    vdktest::TempDir dir;
    const fs::path host = dir.Path() / "host", key = dir.Path() / "id";
    const fs::path known_hosts = dir.Path() / "known_hosts";
    if (!vdktest::detail::Keygen(host, "host").empty() ||
        !vdktest::detail::Keygen(key, "client").empty()) {
      state.SkipWithError("ssh-keygen failed");
      return;
    }
    std::ofstream(known_hosts) << "127.0.0.1 " << vdktest::ReadFile(host.string() + ".pub");
    vdktest::ParamikoPeerOptions opts;
    opts.host_key = host;
    opts.user = "alice";
    opts.client_key = key.string() + ".pub";
    opts.late_status = std::chrono::milliseconds(0);
    opts.silent_opens = kSessions;
    auto target = vdktest::ParamikoPeer::Server(dir.Path(), opts);
    if (target.Port() <= 0) {
      state.SkipWithError("no target");
      return;
    }
    const std::string proxy = "env HOME=" + dir.Path().string() +
                              " VDK_PROXY_CMD_HOST_KEY_SIZE=2048 " + PROXYCOMMAND_TEST_BRIDGE +
                              " " + std::to_string(target.Port()) + " alice " + key.string() + " " +
                              known_hosts.string() + " --form " + std::to_string(state.range(0));
    const std::string control = (dir.Path() / "cm").string();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(3));
    auto master = process::Start(c, Ssh(proxy, {"-o", "ControlMaster=yes", "-o",
                                                "ControlPath=" + control, "-N", "relayed"}));
    if (!master) {
      state.SkipWithError(master.error().Message().c_str());
      return;
    }
    while (!c.Done() && !fs::exists(control))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto session = [&](const std::string& command) {
      return Ssh("false", {"-o", "ControlPath=" + control, "relayed", command});
    };
    // The first session, which the target serves, brings the bridge's
    // caches up.
    (void)process::Run(c, session("1"));
    const pid_t bridge = vdktest::DescendantRunning(master->Pid(), PROXYCOMMAND_TEST_BRIDGE);
    if (bridge <= 0) {
      state.SkipWithError("no bridge");
      return;
    }
    const double before = SettledThreads(bridge);
    std::vector<process::Process> clients;
    for (int i = 0; i < kSessions; ++i) {
      auto p = process::Start(c, session("5"));
      if (p) clients.push_back(std::move(*p));
    }
    while (!c.Done() && Silent(target) < kSessions)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double pending = SettledThreads(bridge);
    for (auto& p : clients) (void)p.Signal(SIGTERM);
    for (auto& p : clients) (void)p.Wait();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = Threads(bridge);
    (void)process::Run(c, Ssh("false", {"-o", "ControlPath=" + control, "-O", "exit", "relayed"}));
    (void)master->Wait();
    (void)target.Wait();
    if (c.Done()) {
      state.SkipWithError("the sessions never all waited on the target");
      return;
    }
    state.counters["threads_before"] = before;
    state.counters["threads_pending"] = pending;
    state.counters["threads_after"] = after;
  }
#endif
}
BENCHMARK(BM_BridgeSilentTarget)->Arg(3)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
