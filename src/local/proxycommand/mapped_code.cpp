#include "local/proxycommand/mapped_code.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace local::proxycommand {

void ReleaseMappedCode() {
  // smaps gives each mapping's own (anonymous) pages: a mapping with any is
  // not the file's content alone, and dropping it would lose them.
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return;
  struct Range {
    uintptr_t start, end;
  };
  std::vector<Range> drop;
  Range cur{};
  bool candidate = false;
  // Room for a header line with the longest path.
  char line[4096 + 512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long start = 0, end = 0, inode = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu", &start, &end, perms, &inode) == 4) {
      // Read-only or executable, private, from a file.
      candidate = perms[1] == '-' && perms[3] == 'p' && inode != 0;
      cur = {start, end};
      continue;
    }
    unsigned long anon = 0;
    if (candidate && std::sscanf(line, "Anonymous: %lu kB", &anon) == 1) {
      if (anon == 0) drop.push_back(cur);
      candidate = false;
    }
  }
  std::fclose(f);
  for (const Range& r : drop)
    (void)::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
}

}  // namespace local::proxycommand
