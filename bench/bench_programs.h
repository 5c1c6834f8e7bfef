// The test programs the benchmarks run.
#pragma once

#include <cstdlib>
#include <string>

#if __has_include("build_paths.h")  // only with the tests' programs
#include "build_paths.h"
#endif

namespace vdkbench {

// sshkit: VDK_BENCH_SSHKIT when set (an optimised build of it), else the
// one built beside the benchmarks; "" when there is none.
inline std::string Sshkit() {
  const char* env = std::getenv("VDK_BENCH_SSHKIT");
  if (env != nullptr && *env != '\0') return env;
#ifdef SSHKIT_PATH
  return SSHKIT_PATH;
#else
  return "";
#endif
}

// rdpkit, the RDP harness whose echo-broker the RDP proxy rows run; ""
// when the tests are not built.
inline std::string Rdpkit() {
#ifdef RDPKIT_PATH
  return RDPKIT_PATH;
#else
  return "";
#endif
}

}  // namespace vdkbench
