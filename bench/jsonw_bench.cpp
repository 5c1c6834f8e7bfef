// Cost of writing JSON output and formatting messages: a listing of ~100
// records, as a list command prints them, through the streaming Writer and
// through a built Value, compact and indented.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "jsonw/escape.h"
#include "jsonw/jsonw.h"
#include "text/sprintf.h"

namespace {

// One row of the listing. Its members cover strings, nested collections, signed and unsigned
// integers, a double and a bool. The last four have no initializer, so a Record must be filled
// before it is read, as MakeRecords does.
struct Record {
  std::string id;
  std::string name;
  std::string description;  // user text: quotes, HTML, newlines, non-ASCII
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<std::string> protocols;
  int64_t port;
  uint64_t bytes;
  double score;
  bool enabled;
};

// Derives each field from the index alone, so equal n gives equal records and the benchmarks below
// encode the same data. An n of zero gives an empty list.
std::vector<Record> MakeRecords(int n) {
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    Record r;
    // For i = 99 the product is 783981, printed as 0000000bf66d. It is an int, which would
    // overflow past i = 271181.
    r.id = text::Sprintf("3f2b%04x-9c1e-4a7d-b0e2-%012x", i, i * 7919);
    r.name = text::Sprintf("web-%03d.eu-west.example.com", i);
    r.description = text::Sprintf(
        "Front end #%d for \"shop\" <b>prod</b> & staging.\nOwner: Zoë Müller\t(ops)", i);
    r.labels = {{"env", i % 2 ? "prod" : "stage"}, {"team", "platform"}, {"tier", "web"}};
    r.protocols = {"ssh", "rdp"};
    r.port = 22 + i;
    // The modulo keeps the shift below 64, since a 64-bit shift by 64 is undefined. Row 63 gives
    // 2^63, too large for int64_t, and row 64 starts again at 1.
    r.bytes = 1ull << (i % 64);
    r.score = i / 7.0;
    r.enabled = i % 3 != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// Keep the keys and their order in step with ToValue, or the streaming and built-value timings
// stop describing the same listing. Finish is left to the caller.
void WriteRecords(jsonw::Writer& w, const std::vector<Record>& records) {
  w.BeginArray();
  for (const Record& r : records) {
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("name").String(r.name);
    w.Key("description").String(r.description);
    w.Key("labels").BeginObject();
    for (const auto& [k, v] : r.labels) w.Key(k).String(v);
    w.EndObject();
    w.Key("protocols").BeginArray();
    for (const auto& p : r.protocols) w.String(p);
    w.EndArray();
    w.Key("port").Int(r.port);
    w.Key("bytes").Uint(r.bytes);
    w.Key("score").Double(r.score);
    w.Key("enabled").Bool(r.enabled);
    // Record has no owner; the constant puts a null in each object.
    w.Key("owner").Null();
    w.EndObject();
  }
  w.EndArray();
}

// Builds as a tree what WriteRecords streams. The nested labels and protocols are completed first,
// then moved into their record's object.
jsonw::Value ToValue(const std::vector<Record>& records) {
  jsonw::Value list = jsonw::Value::MakeArray();
  for (const Record& r : records) {
    jsonw::Value labels = jsonw::Value::MakeObject();
    for (const auto& [k, v] : r.labels) labels.Set(k, v);
    jsonw::Value protocols = jsonw::Value::MakeArray();
    for (const auto& p : r.protocols) protocols.Append(p);
    jsonw::Value v = jsonw::Value::MakeObject();
    v.Set("id", r.id)
        .Set("name", r.name)
        .Set("description", r.description)
        .Set("labels", std::move(labels))
        .Set("protocols", std::move(protocols))
        .Set("port", r.port)
        .Set("bytes", r.bytes)
        .Set("score", r.score)
        .Set("enabled", r.enabled)
        .Set("owner", nullptr);
    list.Append(std::move(v));
  }
  return list;
}

// Reads the first benchmark argument, so a benchmark calling this must be registered with at least
// one.
jsonw::Options LayoutOf(const benchmark::State& state) {
  return state.range(0) ? jsonw::Indented("", "  ") : jsonw::Options{};
}

void BM_JsonWriterRecords(benchmark::State& state) {
  const auto records = MakeRecords(100);
  // One Writer serves the whole run, so the loop relies on Finish leaving it ready to begin
  // another array.
  jsonw::Writer w(LayoutOf(state));
  int64_t bytes = 0;
  for (auto _ : state) {
    WriteRecords(w, records);
    auto out = w.Finish();
    if (!out) state.SkipWithError("encoding failed");
    // Counts output bytes, indentation included, so compare the compact and indented rows by time
    // per iteration rather than by throughput.
    bytes += static_cast<int64_t>(out->size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonWriterRecords)->ArgName("indented")->Arg(0)->Arg(1);

void BM_JsonEncodeValueRecords(benchmark::State& state) {
  // Built before the loop: the timing covers encoding, not the cost of making the tree.
  const jsonw::Value list = ToValue(MakeRecords(100));
  const jsonw::Options opts = LayoutOf(state);
  const auto order = state.range(1) ? jsonw::KeyOrder::kSorted : jsonw::KeyOrder::kDeclared;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto out = jsonw::Encode(list, order, opts);
    if (!out) state.SkipWithError("encoding failed");
    bytes += static_cast<int64_t>(out->size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}
// Each pair is {indented, sorted}: {1, 0} is indented output in declared key order.
BENCHMARK(BM_JsonEncodeValueRecords)
    ->ArgNames({"indented", "sorted"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

void BM_JsonString(benchmark::State& state) {
  const std::string s =
      "Front end for \"shop\" <b>prod</b> & staging.\nOwner: Zoë Müller\t(ops) \u2028 end";
  std::string out;
  for (auto _ : state) {
    // Clearing rather than constructing anew lets later iterations reuse the buffer's capacity, so
    // escaping dominates over allocation.
    out.clear();
    jsonw::AppendString(out, s, true);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate is per byte of unescaped input, unlike the record benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_JsonString);

void BM_JsonDouble(benchmark::State& state) {
  const double values[] = {0.1, 1234.5678, 1e-7, 1.5e300, 3, -0.25, 123456789.0, 2.0 / 3};
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The numbers run together without separators; only their formatting is timed.
    for (double v : values) jsonw::AppendDouble(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  // The 8 is the length of values and must change with it.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_JsonDouble);

void BM_Sprintf(benchmark::State& state) {
  const std::string path = "/home/zoë/.config/app/profile \"work\".json";
  for (auto _ : state) {
    // The result is a new string in each iteration, so its allocation is part of the time.
    std::string s = text::Sprintf("reading %q: attempt %d of %d failed after %v (%.1f%% done, %x)",
                                  path, 3, 5, std::chrono::milliseconds(1500), 42.25, 0xdeadbeefu);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sprintf);

}  // namespace
