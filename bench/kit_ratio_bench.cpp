// The kit's formatting paths against their references, measured side by
// side in one run: each benchmark times the subject and the reference in
// alternating batches and reports their ratio (subject time / reference
// time) as the counter "ratio". The goals: plain Sprintf at most 1.3x
// fmt::format, number output at most 1.2x std::to_chars, JSON documents no
// slower (ratio at most 1.0) than nlohmann's dump. Run a release build:
//   cmake --preset release && cmake --build build-release --target vdk_bench
//   ./build-release/bench/vdk_bench --benchmark_filter=Ratio
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jsonw/escape.h"
#include "jsonw/jsonw.h"
#include "text/sprintf.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs subject and reference in alternating batches of kBatch calls while
// the benchmark loop runs, and reports the ratio of their total times.
template <class Subject, class Reference>
void CompareSideBySide(benchmark::State& state, Subject subject, Reference reference) {
  constexpr int kBatch = 64;
  Clock::duration subject_time{}, reference_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) subject();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) reference();
    auto t2 = Clock::now();
    subject_time += t1 - t0;
    reference_time += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const auto ns = [&](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           calls;
  };
  state.counters["subject_ns"] = ns(subject_time);
  state.counters["reference_ns"] = ns(reference_time);
  state.counters["ratio"] = ns(subject_time) / ns(reference_time);
}

void Ratio_SprintfVsFmtFormat(benchmark::State& state) {
  const std::string name = "web-042.example.com";
  int a = 22, b = 1234567;
  CompareSideBySide(
      state,
      [&] {
        std::string s = text::Sprintf("%s %d %d", name, a, b);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        std::string s = fmt::format("{} {} {}", name, a, b);
        benchmark::DoNotOptimize(s);
      });
}
BENCHMARK(Ratio_SprintfVsFmtFormat);

const std::vector<double>& Numbers() {
  static const std::vector<double> v = {0.1,   1234.5678, 1e-7,    1.5e300,       3,
                                        -0.25, 123456789, 2.0 / 3, 6.02214076e23, 42.5};
  return v;
}

void Ratio_JsonDoubleVsToChars(benchmark::State& state) {
  std::string out;
  CompareSideBySide(
      state,
      [&] {
        out.clear();
        for (double v : Numbers()) jsonw::AppendDouble(out, v);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        out.clear();
        for (double v : Numbers()) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, r.ptr);
        }
        benchmark::DoNotOptimize(out.data());
      });
}
BENCHMARK(Ratio_JsonDoubleVsToChars);

// A listing of 100 records as a list command prints them.
const nlohmann::ordered_json& Document() {
  static const nlohmann::ordered_json doc = [] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < 100; ++i) {
      nlohmann::ordered_json r;
      r["id"] = fmt::format("3f2b{:04x}-9c1e-4a7d-b0e2-{:012x}", i, i * 7919);
      r["name"] = fmt::format("web-{:03d}.eu-west.example.com", i);
      r["description"] = fmt::format("Front end #{} for \"shop\" prod and staging.\nOwner: ops", i);
      r["labels"] = {{"env", i % 2 ? "prod" : "stage"}, {"team", "platform"}, {"tier", "web"}};
      r["protocols"] = {"ssh", "rdp"};
      r["port"] = 22 + i;
      r["bytes"] = 1ull << (i % 64);
      r["score"] = i / 7.0;
      r["enabled"] = i % 3 != 0;
      r["owner"] = nullptr;
      list.push_back(std::move(r));
    }
    return list;
  }();
  return doc;
}

void CompareDocument(benchmark::State& state, bool indented) {
  const auto& doc = Document();
  const jsonw::Options opts = indented ? jsonw::Indented("", "  ") : jsonw::Options{};
  const int indent = indented ? 2 : -1;
  CompareSideBySide(
      state,
      [&] {
        auto s = jsonw::EncodeJson(doc, jsonw::KeyOrder::kDeclared, opts);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        std::string s = doc.dump(indent);
        benchmark::DoNotOptimize(s);
      });
}

void Ratio_JsonDocumentCompactVsDump(benchmark::State& state) { CompareDocument(state, false); }
BENCHMARK(Ratio_JsonDocumentCompactVsDump);

void Ratio_JsonDocumentIndentedVsDump(benchmark::State& state) { CompareDocument(state, true); }
BENCHMARK(Ratio_JsonDocumentIndentedVsDump);

}  // namespace
