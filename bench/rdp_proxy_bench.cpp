// The loopback RDP proxy against the in-process fake broker over TLS (the
// broker echoes every frame), beside a plain loopback TCP echo:
//   BM_RDPProxyThroughput/0 through the proxy, /1 plain echo: 200 MB
//     written and the same read back at once (bytes_per_second counts both
//     directions);
//   BM_RDPProxyRoundTrip/0, /1: one 100-byte block there and back, the
//     median and 99th percentile as counters (microseconds).
// Only the transfer is timed; broker, client, listener and proxy are set
// up first, and every run serves one connection.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "local/clientproxy/clientproxy.h"
#include "sysfd/sysfd.h"
#include "testing/echo_server.h"
#include "testing/fake_broker.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

constexpr uint64_t kEachWay = 200ull * 1000 * 1000;
constexpr size_t kBlock = 100;

// One broker and one echo server for the whole run.
struct Peers {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  vdktest::CertAndKey server = ca.IssueServer({"broker.test"});
  vdktest::CertAndKey client = vdktest::OpensslSelfSigned(dir.Path(), "client", {}, true);
  vdktest::FakeBroker broker{Options()};
  vdktest::EchoServer echo;

  vdktest::FakeBrokerOptions Options() const {
    vdktest::FakeBrokerOptions o{server.cert_pem, server.key_pem};
    o.record_frames = false;  // 200 MB of frames would be kept otherwise
    return o;
  }
};

Peers& ThePeers() {
  static Peers* peers = new Peers();
  return *peers;
}

// A viewer's connection to the far side of the way: through a proxy (way
// 0) or straight to the echo server (way 1).
class Viewer {
 public:
  explicit Viewer(int way) {
    Peers& p = ThePeers();
    if (way == 1) {
      fd_ = sysfd::Fd(vdktest::ConnectTCP(p.echo.Address()));
      return;
    }
    auto client = local::clientproxy::NewTransportClient(
        {p.broker.Addr(), {p.server.cert_pem}, p.client.cert_pem, p.client.key_pem});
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
  for (auto _ : state) {
    // Each run is one viewer connection: set up outside the timed part.
    state.PauseTiming();
    auto v = std::make_unique<Viewer>(int(state.range(0)));
    if (v->fd() < 0) {
      state.SkipWithError("no viewer connection");
      return;
    }
    state.ResumeTiming();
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
    while (got < kEachWay) {
      const ssize_t r = ::read(v->fd(), buf.data(), buf.size());
      if (r <= 0) break;
      got += uint64_t(r);
    }
    writer.join();
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
    if (got != kEachWay) state.SkipWithError("short echo");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kEachWay));
}
BENCHMARK(BM_RDPProxyThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RDPProxyRoundTrip(benchmark::State& state) {
  Viewer v(int(state.range(0)));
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
BENCHMARK(BM_RDPProxyRoundTrip)->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

}  // namespace
