// CPU time counters for the benchmarks that report CPU seconds per GB beside
// their rate: on this kind of machine wall time drifts far more than CPU
// time does. A running child's own is vdktest::CpuSeconds (testing/proc.h).
#pragma once

#include <sys/resource.h>

namespace vdkbench {

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN (the
// children waited for).
inline double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

}  // namespace vdkbench
