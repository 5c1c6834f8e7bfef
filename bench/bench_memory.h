// Resident-memory figures of the benchmark process, for the benchmarks that
// report a peak besides their time. Linux only (/proc/self).
#pragma once

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vdkbench {

// A "VmRSS:"/"VmHWM:" figure of /proc/self/status, in bytes; -1 when absent.
inline double StatusBytes(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double bytes = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) {
      bytes = std::strtod(line + n, nullptr) * 1024.0;  // kB
      break;
    }
  }
  std::fclose(f);
  return bytes;
}

// Hands freed heap back and resets the high-water mark (VmHWM) to the
// current resident size, so a following peak belongs to what runs next.
inline void ResetPeak() {
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace vdkbench
