// CPU time counters for the benchmarks that report CPU seconds per GB beside
// their rate: on this kind of machine wall time drifts far more than CPU
// time does. Linux only (/proc).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vdkbench {

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN (the
// children waited for).
inline double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// User and system CPU seconds of a running process (a child not yet waited
// for, which RUSAGE_CHILDREN does not count); -1 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields count from
  // the last ')'. utime and stime are fields 14 and 15.
  const std::string s(buf);
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(s.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2) {
    return -1;
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace vdkbench
