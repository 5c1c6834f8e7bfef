// The desktop app's call to the helper service as its storm test makes it:
// a new mutual-TLS connection, dialled again when the server closes it in
// its handshake (three attempts in all), and one GetTasks call on
// helper.Agent, timed first on its own and then while 64 connections that
// never begin their handshake are dialled again as fast as the server
// closes them and one client holds 70 Watch calls on its connection (the
// test's storm and greedy client). The limits are meant to keep the app
// served through both at about the cost of its call alone:
//   alone_median_ms, alone_p99_ms    the call without the storm
//   storm_median_ms, storm_p99_ms    the call through it
//   median_ratio, p99_ratio          through the storm over alone
//   alone_closed, storm_closed       the app's attempts closed in their
//                                    handshake, of 200 calls each
// Build in release to measure (a sanitizer's threads and allocator say
// little), on CPUs of its own or with the machine's load noted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "local/helper/served_helper_test_util.h"
#include "local/helper/storm_test_util.h"
#include "slog/capture.h"
#include "testing/temp_dir.h"

namespace {

namespace helper = local::helper;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 200;
// As in the test: more Watch calls than a connection may have, and four
// times the handshakes' pool in unfinished connections.
constexpr int kGreedyWatches = 70;
constexpr size_t kStormConnections = 64;
// Bounds a hung call only.
constexpr std::chrono::seconds kCallLimit{60};

// The times of n calls in milliseconds, sorted, each from the call's start
// to its answer, the client's attempts in its handshakes included; the
// attempts the server closed in their handshake are added to *closed.
// Empty after a failed call (also one closed at each of its attempts),
// whose text goes to why.
std::vector<double> TimeCalls(const local::peersvc::Info& info, int n, int* closed,
                              std::string* why) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto conn = local::peersvc::PeerConn(info, {});
    if (!conn) {
      *why = conn.error().Message();
      return {};
    }
    const auto start = Clock::now();
    const auto call = helper::testutil::CallAsTheApp(**conn, kCallLimit);
    const auto took = Clock::now() - start;
    *closed += call.closed;
    if (!call.result) {
      *why = call.result.error().Message();
      return {};
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void BM_HelperAppCallThroughAStorm(benchmark::State& state) {
  // The refusals' lines, one a second, stay off standard error.
  slog::CapturedDefault log(slog::Level::kError);
  vdktest::TempDir tmp;
  helper::testutil::UseDataDir(tmp.Path());
  helper::testutil::ServedHelper served;
  if (auto st = served.Serve(helper::HelperService::New(
          ctx::Background(), "", helper::DefaultClientFactory(), nullptr, nullptr));
      !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  helper::HelperService& svc = served.Service();
  auto pair = svc.PeerCA()->ClientKeyPair(std::string(helper::kRequiredCommonName));
  if (!pair) {
    state.SkipWithError(pair.error().Message().c_str());
    return;
  }
  const local::peersvc::Info info{svc.ListenAddress(), svc.PeerCA()->CACertificatePEM(),
                                  pair->second, pair->first, ""};
  for (auto _ : state) {
    std::string why;
    int alone_closed = 0;
    // A first call warms what a process does once.
    std::vector<double> alone = TimeCalls(info, 1, &alone_closed, &why);
    if (!alone.empty()) alone = TimeCalls(info, kCalls, &alone_closed, &why);
    if (alone.empty()) {
      state.SkipWithError(("alone: " + why).c_str());
      return;
    }
    helper::testutil::GreedyClient greedy;
    if (auto st = greedy.Start(info, kGreedyWatches); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    if (auto st = greedy.SaveUntilSettled(Clock::now() + kCallLimit); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    helper::testutil::UnfinishedStorm storm(svc.ListenAddress(), kStormConnections);
    // The calls begin once the storm fills the handshakes' pool.
    const auto filling = Clock::now();
    while (storm.redials == 0 && Clock::now() < filling + kCallLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (storm.redials == 0) {
      state.SkipWithError("the storm never filled the pool");
      return;
    }
    const int redials_before = storm.redials;
    int storm_closed = 0;
    const std::vector<double> through = TimeCalls(info, kCalls, &storm_closed, &why);
    if (through.empty()) {
      state.SkipWithError(("through the storm: " + why).c_str());
      return;
    }
    const auto p99 = [](const std::vector<double>& v) { return v[v.size() * 99 / 100]; };
    const double alone_median = alone[alone.size() / 2];
    const double storm_median = through[through.size() / 2];
    state.counters["alone_median_ms"] = alone_median;
    state.counters["alone_p99_ms"] = p99(alone);
    state.counters["storm_median_ms"] = storm_median;
    state.counters["storm_p99_ms"] = p99(through);
    state.counters["median_ratio"] = storm_median / alone_median;
    state.counters["p99_ratio"] = p99(through) / p99(alone);
    state.counters["storm_redials"] = double(storm.redials - redials_before);
    state.counters["alone_closed"] = alone_closed;
    state.counters["storm_closed"] = storm_closed;
  }
}
BENCHMARK(BM_HelperAppCallThroughAStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
