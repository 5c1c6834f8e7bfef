// ScopedTimeZone sets the process's time zone (TZ) for a scope, so that code
// showing local times can be checked against fixed texts, and puts back the
// zone that was there before. Same threading rule as ScopedEnv.
#pragma once

#include <optional>

#include "testing/scoped_env.h"

namespace vdktest {

class ScopedTimeZone {
 public:
  // tz in the POSIX form, e.g. "UTC0" or "IST-5:30".
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace vdktest
