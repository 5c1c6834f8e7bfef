#include "process/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <vector>

namespace process {
namespace {

// More small blocks freed than the per-thread cache holds: none may be
// left waiting in a fast bin.
TEST(TuneAllocator, FreedSmallBlocksDoNotWaitInFastBins) {
  TuneAllocator();
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(::malloc(48));
  for (void* b : blocks) ::free(b);
  EXPECT_EQ(::mallinfo2().smblks, 0u);
}

}  // namespace
}  // namespace process
