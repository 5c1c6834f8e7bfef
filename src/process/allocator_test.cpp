#include "process/allocator.h"

#include <gtest/gtest.h>

#include "build_paths.h"
#include "process/process.h"

namespace process {
namespace {

// How many of its freed small blocks the probe finds waiting in fast bins.
// It runs in a process of its own, on glibc's allocator: this program's
// allocator is the sanitizers', and what earlier tests freed is none of
// this test's business.
std::string FastBinBlocks(const char* mode) {
  Command cmd;
  cmd.name = PROCESS_ALLOCATOR_PROBE;
  cmd.args = {mode};
  cmd.stdout_sink = Sink::Capture();
  cmd.stderr_sink = Sink::Capture();
  auto r = Run(ctx::Background(), cmd);
  if (!r) return r.error().Message();
  return r->out;
}

// More small blocks freed than the per-thread cache holds: none may be
// left waiting in a fast bin. Untuned, glibc keeps all but the cache's
// seven there, which shows the probe sees them.
TEST(TuneAllocator, FreedSmallBlocksDoNotWaitInFastBins) {
  EXPECT_EQ(FastBinBlocks("untuned"), "193\n");
  EXPECT_EQ(FastBinBlocks("tuned"), "0\n");
}

}  // namespace
}  // namespace process
