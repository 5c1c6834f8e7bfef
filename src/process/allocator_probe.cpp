// Frees small blocks on glibc's own allocator, in a process of its own,
// and prints how many of them wait in its fast bins ("tuned": after
// TuneAllocator; "untuned": as glibc starts). Built without the sanitizers:
// their allocator takes the place of glibc's in the test programs, and
// their mallopt() does nothing.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "process/allocator.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "tuned") != 0 && std::strcmp(argv[1], "untuned") != 0)) {
    std::fprintf(stderr, "usage: %s tuned|untuned\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "tuned") == 0) process::TuneAllocator();
  // More small blocks than the per-thread cache holds (seven of a size).
  const size_t before = ::mallinfo2().smblks;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) {
    void* b = ::malloc(48);
    // Seen by the compiler as used, so that it keeps the pair.
    asm volatile("" : : "r"(b) : "memory");
    blocks.push_back(b);
  }
  for (void* b : blocks) ::free(b);
  std::printf("%zu\n", ::mallinfo2().smblks - before);
  return 0;
}
