#include "testing/scoped_time_zone.h"

#include <time.h>

namespace vdktest {

ScopedTimeZone::ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
  env_.reset();
  tzset();
}

}  // namespace vdktest
