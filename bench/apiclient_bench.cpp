// Cost of reading and writing generated records through the table-driven
// runtime: a listing answer of 100 records with most field kinds (nested
// records, lists, free-form objects, nullable values, a one-of).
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

}  // namespace
