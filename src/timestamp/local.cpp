#include "timestamp/local.h"

#include <time.h>

namespace timestamp {

Time FromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch());
  const auto secs = floor<seconds>(ns);
  return Unix(secs.count(), (ns - secs).count());
}

Time Local(const Time& t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return t.UTC();
  return t.In(static_cast<int32_t>(tm.tm_gmtoff));
}

}  // namespace timestamp
