// The loopback RDP proxy against the fake broker over TLS (the broker
// echoes every frame), beside a plain loopback TCP echo:
//   BM_RDPProxyThroughput/0 through the proxy, /1 plain echo: 200 MB
//     written and the same read back at once (bytes_per_second counts both
//     directions), pauses_30ms the viewer's reads that waited 30 ms or
//     more, cpu_s_per_gb the CPU seconds per GB moved of this process (the
//     viewer's threads and the proxy's, or the echo server's) and
//     cpu_broker_s_per_gb the broker's;
//   BM_RDPProxyRoundTrip/0, /1: one 100-byte block there and back, the
//     median and 99th percentile as counters (microseconds); /2 the same
//     through three plain relays in front of the echo server: the eight
//     thread hand-offs of a round trip through the proxy (the viewer's
//     write to the proxy, the proxy's to its TLS relay, the broker's TLS
//     relay, its stream thread, its TLS relay out, the proxy's TLS relay
//     in, the proxy's stream thread, the viewer), each only a read and a
//     write: the floor the machine sets for the proxy's design;
//   /3 of either: through the proxy with an idle RPC server of its own in
//     this process, as in the helper service, which runs RDP proxies beside
//     the server its app talks to.
// Only the transfer is timed; broker, client, listener and proxy are set
// up first, and every run serves one connection. The broker runs in a
// process of its own (rdpkit echo-broker), as a real one is on another
// machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench_cpu.h"
#include "bench_net.h"
#include "bench_programs.h"
#include "local/clientproxy/clientproxy.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/echo_server.h"
#include "testing/fake_broker.h"
#include "testing/files.h"
#include "testing/owned_child.h"
#include "testing/proc.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

constexpr uint64_t kEachWay = 200ull * 1000 * 1000;
constexpr size_t kBlock = 100;

// The certificates and one echo server for the whole run.
struct Peers {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  vdktest::CertAndKey server = ca.IssueServer({"broker.test"});
  vdktest::CertAndKey client = vdktest::OpensslSelfSigned(dir.Path(), "client", {}, true);
  vdktest::EchoServer echo;
};

Peers& ThePeers() {
  static Peers* peers = new Peers();
  return *peers;
}

// The broker of one benchmark row: started with this program's lifetime
// bound to it, stopped by SIGTERM to its pid at the row's end.
class BrokerProcess {
 public:
  BrokerProcess() {
    const std::string rdpkit = vdkbench::Rdpkit();
    if (rdpkit.empty()) {
      error_ = "rdpkit is built with the tests only";
      return;
    }
    Peers& p = ThePeers();
    const auto cert = p.dir.Path() / "broker.crt";
    const auto key = p.dir.Path() / "broker.key";
    const auto log = p.dir.Path() / "broker.log";
    vdktest::WriteFile(cert, p.server.cert_pem);
    vdktest::WriteFile(key, p.server.key_pem);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    sysfd::Fd read_end(out[0]), write_end(out[1]);
    sysfd::Fd log_fd(::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    process::Command cmd;
    cmd.name = rdpkit;
    cmd.args = {"echo-broker", "--cert", cert.string(), "--key", key.string()};
    cmd.stdout_sink = process::Sink::Fd(write_end.get());
    cmd.stderr_sink = log_fd ? process::Sink::Fd(log_fd.get()) : process::Sink::Discard();
    auto started = vdktest::StartOwned(ctx::Background(), std::move(cmd));
    write_end = sysfd::Fd();
    if (!started) {
      error_ = started.error().Message();
      return;
    }
    p_.emplace(std::move(*started));
    std::string line;
    char ch;
    while (::read(read_end.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.starts_with("listening ")) {
      addr_ = line.substr(std::string("listening ").size());
    } else {
      error_ = "rdpkit echo-broker failed: " + vdktest::ReadFile(log);
    }
  }
  ~BrokerProcess() {
    if (!p_) return;
    (void)p_->Signal(SIGTERM);
    (void)p_->Wait();
  }
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  // "127.0.0.1:PORT", or "" with Error() saying why.
  const std::string& Addr() const { return addr_; }
  const std::string& Error() const { return error_; }
  // The broker's CPU seconds so far.
  double CpuSeconds() const { return p_ ? vdktest::CpuSeconds(p_->Pid()) : 0; }

 private:
  std::optional<process::Process> p_;
  std::string addr_, error_;
};

// The ways of a row (its argument).
constexpr int64_t kThroughProxy = 0, kPlainEcho = 1, kPlainRelays = 2, kBesideServer = 3;

// The far side of a row: the broker when it goes through the proxy (and,
// for kBesideServer, the idle server in this process), none for the plain
// ways. False, with the row skipped, when the broker did not start.
struct FarSide {
  std::optional<BrokerProcess> broker;
  std::unique_ptr<vdktest::FakeBroker> beside;
};
bool StartFarSide(benchmark::State& state, FarSide* far) {
  const int64_t way = state.range(0);
  if (way != kThroughProxy && way != kBesideServer) return true;
  if (way == kBesideServer) {
    Peers& p = ThePeers();
    far->beside = std::make_unique<vdktest::FakeBroker>(vdktest::FakeBrokerOptions{
        .cert_chain_pem = p.server.cert_pem, .key_pem = p.server.key_pem});
  }
  far->broker.emplace();
  if (!far->broker->Addr().empty()) return true;
  state.SkipWithError(far->broker->Error().c_str());
  return false;
}

// A viewer's connection to the far side: through a proxy to broker or,
// without one, straight to the echo server (or to straight_to).
class Viewer {
 public:
  explicit Viewer(const std::optional<BrokerProcess>& broker,
                  const std::string& straight_to = ThePeers().echo.Address()) {
    Peers& p = ThePeers();
    if (!broker) {
      fd_ = sysfd::Fd(vdktest::ConnectTCP(straight_to));
      return;
    }
    auto client = local::clientproxy::NewTransportClient(
        {broker->Addr(), {p.server.cert_pem}, p.client.cert_pem, p.client.key_pem});
    auto l = local::clientproxy::OpenLocalListener();
    if (!client || !l) return;
    proxy_ = local::clientproxy::NewRDPClientProxy(*client);
    proxy_->UseListener(l->listener);
    served_ = std::async(std::launch::async, [this] { return proxy_->ServeOnce({}); });
    fd_ = sysfd::Fd(vdktest::ConnectTCP("127.0.0.1:" + std::to_string(l->port)));
  }
  ~Viewer() {
    if (fd_) ::shutdown(fd_.get(), SHUT_WR);
    if (served_.valid()) served_.wait();
  }
  int fd() const { return fd_.get(); }

 private:
  std::unique_ptr<local::clientproxy::ClientProxy> proxy_;
  std::future<errors::Status> served_;
  sysfd::Fd fd_;
};

bool ReadExactly(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= size_t(r);
  }
  return true;
}

void BM_RDPProxyThroughput(benchmark::State& state) {
  FarSide far;
  if (!StartFarSide(state, &far)) return;
  const std::optional<BrokerProcess>& broker = far.broker;
  // Waits of the viewer's reads as long as a delayed acknowledgement: a
  // relay that stalls on one shows here before it shows in the rate.
  constexpr auto kPause = std::chrono::milliseconds(30);
  int64_t pauses = 0;
  double cpu = 0, cpu_broker = 0;
  for (auto _ : state) {
    // Each run is one viewer connection: set up outside the timed part.
    state.PauseTiming();
    auto v = std::make_unique<Viewer>(broker);
    if (v->fd() < 0) {
      state.SkipWithError("no viewer connection");
      return;
    }
    state.ResumeTiming();
    const double cpu_start = vdkbench::CpuSeconds(RUSAGE_SELF);
    const double broker_start = broker ? broker->CpuSeconds() : 0;
    std::thread writer([fd = v->fd()] {
      std::vector<char> block(64 * 1024, 'r');
      uint64_t left = kEachWay;
      while (left > 0) {
        const ssize_t w = ::write(fd, block.data(), std::min<uint64_t>(left, block.size()));
        if (w <= 0) return;
        left -= uint64_t(w);
      }
    });
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    auto last = std::chrono::steady_clock::now();
    while (got < kEachWay) {
      const ssize_t r = ::read(v->fd(), buf.data(), buf.size());
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= kPause) pauses++;
      last = now;
      if (r <= 0) break;
      got += uint64_t(r);
    }
    writer.join();
    cpu += vdkbench::CpuSeconds(RUSAGE_SELF) - cpu_start;
    if (broker) cpu_broker += broker->CpuSeconds() - broker_start;
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
    if (got != kEachWay) state.SkipWithError("short echo");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kEachWay));
  state.counters["pauses_30ms"] = double(pauses);
  const double gb = double(state.iterations()) * 2 * double(kEachWay) / 1e9;
  state.counters["cpu_s_per_gb"] = cpu / gb;
  if (broker) state.counters["cpu_broker_s_per_gb"] = cpu_broker / gb;
}
BENCHMARK(BM_RDPProxyThroughput)
    ->Arg(kThroughProxy)
    ->Arg(kPlainEcho)
    ->Arg(kBesideServer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RDPProxyRoundTrip(benchmark::State& state) {
  FarSide far;
  if (!StartFarSide(state, &far)) return;
  const std::optional<BrokerProcess>& broker = far.broker;
  std::vector<std::unique_ptr<vdkbench::PlainRelay>> relays;
  std::string to = ThePeers().echo.Address();
  if (state.range(0) == kPlainRelays) {
    for (int i = 0; i < 3; i++) {
      relays.push_back(std::make_unique<vdkbench::PlainRelay>(to));
      to = relays.back()->Address();
    }
  }
  Viewer v(broker, to);
  if (v.fd() < 0) {
    state.SkipWithError("no viewer connection");
    return;
  }
  char out[kBlock], in[kBlock];
  std::fill(out, out + kBlock, 'p');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (::write(v.fd(), out, kBlock) != ssize_t(kBlock) || !ReadExactly(v.fd(), in, kBlock)) {
      state.SkipWithError("round trip failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_RDPProxyRoundTrip)
    ->Arg(kThroughProxy)
    ->Arg(kPlainEcho)
    ->Arg(kPlainRelays)
    ->Arg(kBesideServer)
    ->Iterations(5000)
    ->UseRealTime();

}  // namespace
