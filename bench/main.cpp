// The benchmarks' entry: the process is set up as the program sets itself
// up, so that what is timed here is what the program does.
#include <benchmark/benchmark.h>

#include "process/allocator.h"

int main(int argc, char** argv) {
  process::TuneAllocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
