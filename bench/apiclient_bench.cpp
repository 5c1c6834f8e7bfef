// Cost of reading and writing generated records through the table-driven
// runtime: a listing answer of 100 records with most field kinds (nested
// records, lists, free-form objects, nullable values, a one-of), and answers
// of many keys that no record has, whose cost per key must not grow with
// their number (keys_per_second alike for 1,000 and 40,000 keys).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/fixture.h"
#include "text/sprintf.h"

namespace {

std::string Listing(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += text::Sprintf(
        R"({"text":"server-%03d.example.com","i32":%d,"i64":%d,"flag":true,)"
        R"("at":"2024-03-01T10:00:%02d.5+02:00","colour":"red","inner":{"n":%d,"s":"x"},)"
        R"("shape":{"_type":"square","side":%d},"list":["ssh","rdp"],"map":{"env":"prod"},)"
        R"("any":{"k":[1,2.5,null]},"req_null_text":null,"opt_list":[{"n":1},{"n":2}],)"
        R"("null_i32":null,"null_inner":{"n":3},"unknown_key":{"ignored":[1,2,3]}})",
        i, i, i * 1000003, i % 60, i, i);
  }
  return out + "]";
}

void BM_ReadListing(benchmark::State& state) {
  const std::string body = Listing(100);
  for (auto _ : state) {
    std::vector<apigen_fixture::Kinds> v;
    auto st = apiclient::Unmarshal(body, v);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReadListing);

void BM_WriteListing(benchmark::State& state) {
  std::vector<apigen_fixture::Kinds> v;
  (void)apiclient::Unmarshal(Listing(100), v);
  for (auto _ : state) {
    auto out = apiclient::Marshal(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WriteListing);

// A record of n unknown keys ("u0":0,...), at its top or inside a free-form
// value; given_again adds one of them once more at the end, which the direct
// reader leaves to the tree path.
std::string ManyKeys(int n, bool in_free_form, bool given_again) {
  std::string members;
  for (int i = 0; i < n; ++i) {
    members += text::Sprintf(R"(%s"u%d":%d)", i ? "," : "", i, i);
  }
  if (given_again) members += R"(,"u1":"last")";
  if (in_free_form) members = R"("any":{"x":{)" + members + "}}";
  return R"({"shape":{"_type":"Circle"},)" + members + "}";
}

// Arguments: the number of keys, 1 to put them in a free-form value, 1 to
// give one key again.
void BM_ReadManyUnknownKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string body = ManyKeys(n, state.range(1) != 0, state.range(2) != 0);
  for (auto _ : state) {
    apigen_fixture::Kinds v;
    auto st = apiclient::Unmarshal(body, v);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["keys_per_second"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadManyUnknownKeys)
    ->ArgNames({"keys", "free_form", "again"})
    ->ArgsProduct({{1000, 40000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
