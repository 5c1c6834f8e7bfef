// Proving and exporting a large session recording: `session-logs verify`
// (every block's signature, counter and hash chain) and the pdu export
// (verify, then every RDP payload through the pipe into the output file)
// of a version-2 RDP recording of 64 KiB blocks. Throughput is the
// recording's size per second; peak_rss_growth_MiB is how far the
// process's peak resident size rose during the run (the peak is reset
// first), which must stay flat as the recording grows:
//   BM_VerifyRecording/128, /1024 and BM_PduExport/128, /1024 (MiB)
// The recordings are written once into $TMPDIR and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gateway/gwd/reader.h"
#include "testing/recording.h"
#include "testing/temp_dir.h"
#include "vdk/gateways/gateways.h"

namespace {

namespace gwd = gateway::gwd;
namespace cl = ::connection_log;

constexpr size_t kBlockPayload = 64 << 10;

struct Recordings {
  vdktest::TempDir dir;
  vdktest::RecordingSigner signer;
  std::map<int, std::string> paths;  // size in MiB -> file
  std::vector<jose::JSONWebKey> keys;

  Recordings() {
    signer.AddKeyID("gw-1", 1);
    auto j = nlohmann::json::parse(signer.KeysAnswer("gw-1"));
    for (const auto& k : j["public_keys"]) keys.push_back(*jose::ParseJWK(k.dump()));
  }

  // Writes the recording block by block so that making it costs no memory.
  const std::string& Path(int mib) {
    auto it = paths.find(mib);
    if (it != paths.end()) return it->second;
    const std::string path = (dir.Path() / ("rec" + std::to_string(mib))).string();
    std::ofstream out(path, std::ios::binary);
    out.write("YBX\x02\x00", 5);
    const std::string data(kBlockPayload, 'r');
    const size_t blocks = (size_t{static_cast<unsigned>(mib)} << 20) / kBlockPayload;
    std::string prev;
    for (size_t i = 0; i < blocks; ++i) {
      cl::Frames f;
      if (i == 0) *f.add_frames() = vdktest::RDPMetadataFrame();
      *f.add_frames() = vdktest::RDPStreamFrame(static_cast<int64_t>(i), data);
      if (i + 1 == blocks) *f.add_frames() = vdktest::EndFrame(static_cast<int64_t>(i));
      if (i > 0) f.set_previous_block_sha512_256(gwd::Sha512_256(prev));
      prev = signer.Sign("gw-1", 1, static_cast<uint32_t>(i + 1), f.SerializeAsString());
      const std::string framed = vdktest::FrameBlock(prev);
      out.write(framed.data(), static_cast<std::streamsize>(framed.size()));
    }
    return paths.emplace(mib, path).first->second;
  }

  gwd::SigningKeyFetcher Fetcher() const {
    return [this](const ctx::Context&, std::string_view) {
      return errors::Result<std::vector<jose::JSONWebKey>>(keys);
    };
  }
};

Recordings& Shared() {
  static Recordings r;
  return r;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A size line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double StatusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

void BM_VerifyRecording(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const std::string& path = Shared().Path(mib);
  double growth = 0;
  for (auto _ : state) {
    const double base = StatusMiB("VmRSS");
    ResetPeak();
    auto opened = gwd::openLogReader(path, false);
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    auto st = gwd::processHeaderlessSession(ctx::Background(), *opened->input, nullptr, false,
                                            opened->version, Shared().Fetcher());
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    growth = std::max(growth, StatusMiB("VmHWM") - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{mib} << 20));
  state.counters["peak_rss_growth_MiB"] = growth;
}
BENCHMARK(BM_VerifyRecording)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PduExport(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const std::string& path = Shared().Path(mib);
  const std::string out = (Shared().dir.Path() / "out.pdu").string();
  double growth = 0;
  for (auto _ : state) {
    const double base = StatusMiB("VmRSS");
    ResetPeak();
    auto opened = gwd::openLogReader(path, false);
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    gwd::FrameQueue frames;
    vdk::gateways::ErrorQueue errs(1);
    auto transcoder = vdk::gateways::NewRawPDUTranscoder(out);
    vdk::gateways::NoOpProgressReporter reporter;
    std::thread exporter([&] {
      vdk::gateways::ExportMKV(ctx::Background(), reporter, frames, errs, *transcoder, out);
    });
    auto st = gwd::processHeaderlessSession(ctx::Background(), *opened->input, &frames, false,
                                            opened->version, Shared().Fetcher());
    frames.Close();
    exporter.join();
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    if (auto e = errs.Recv(); e && *e) return state.SkipWithError(e->Message().c_str());
    growth = std::max(growth, StatusMiB("VmHWM") - base);
  }
  std::remove(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{mib} << 20));
  state.counters["peak_rss_growth_MiB"] = growth;
}
BENCHMARK(BM_PduExport)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
