// Cost of checking a server name as the SSH launcher does (UUID first, then
// host or IP), and of one derived-property lookup, which should stay a few
// range searches and at most two one-character normalisations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "validators/hostname.h"
#include "validators/idna_tables.h"
#include "validators/validation_error.h"

namespace {

void BM_ServerNameCheck(benchmark::State& state) {
  const std::vector<std::string> names = {"db-01.prod.example.com",
                                          "b\u00FCcher.example",
                                          "192.168.0.1",
                                          "2001:db8::1",
                                          "0f8fad5b-d9cb-469f-a165-70867728950e",
                                          "\u0645\u062B\u0627\u0644.example",
                                          "bad..name"};
  auto uuid = validators::UUIDString();
  const validators::HostnameOrIpValidator host;
  for (auto _ : state) {
    for (const std::string& n : names) {
      bool ok = uuid->Validate(n).has_value() || host.Validate(n).has_value();
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_ServerNameCheck);

void BM_ClassifyRune(benchmark::State& state) {
  const char32_t runes[] = {U'a', U'A', 0x00FC, 0x0628, 0x4E2D, 0x200C, 0xFB01, 0x1D165};
  for (auto _ : state) {
    for (char32_t c : runes) benchmark::DoNotOptimize(validators::classifyRune(c));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(runes)));
}
BENCHMARK(BM_ClassifyRune);

}  // namespace
