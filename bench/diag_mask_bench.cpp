// Cost of masking the support bundle's copies: vdk.conf through its
// configuration masking and a log through the block masker, on texts made
// to cost the most (a key repeated behind an unclosed comment, a line of
// many mebibytes). The cost must grow with the length, no faster: the
// complexity fit of each family reads O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "local/diag/sets.h"
#include "urlparse/redact.h"

namespace {

// The text of a family: its unit repeated to size bytes.
std::string Repeated(std::string_view unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

void MaskConfig(benchmark::State& state, std::string_view unit) {
  const std::string text = Repeated(unit, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(local::diag::MaskedConfigText(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

// Every key starts a comment that never closes, or one that runs to a line
// break that never comes.
void BM_MaskedConfigTextUnclosedComment(benchmark::State& state) {
  MaskConfig(state, "forward_proxy/*");
}
BENCHMARK(BM_MaskedConfigTextUnclosedComment)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Complexity();

void BM_MaskedConfigTextHashWithoutLineBreak(benchmark::State& state) {
  MaskConfig(state, "forward_proxy#");
}
BENCHMARK(BM_MaskedConfigTextHashWithoutLineBreak)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Complexity();

// A single line far past the masker's bound, in the bundle's blocks, with a
// URL's user part at every kibibyte.
void BM_TextMaskerLongLine(benchmark::State& state) {
  const std::string text =
      Repeated("\"https://alice:S3CRET@api.corp/v1\"," + std::string(1000, 'a'),
               static_cast<size_t>(state.range(0)));
  constexpr size_t kBlock = 64 * 1024;
  for (auto _ : state) {
    urlparse::TextMasker m;
    size_t out = 0;
    for (size_t i = 0; i < text.size(); i += kBlock) {
      out += m.Write(std::string_view(text).substr(i, kBlock)).size();
    }
    out += m.Finish().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TextMaskerLongLine)->RangeMultiplier(4)->Range(1 << 20, 16 << 20)->Complexity();

}  // namespace
