// The bridge between Time and the machine's clock and zone: the instant of a
// std::chrono time point, and a Time shown with the local offset from UTC
// that the system's zone rules give for that instant (log file names, trace
// records). Safe from any thread.
#pragma once

#include <chrono>

#include "timestamp/timestamp.h"

namespace timestamp {

// The instant of a system-clock time point, in UTC.
Time FromTimePoint(std::chrono::system_clock::time_point tp);

// The same instant with the local offset in effect at that instant; in UTC
// when the system cannot tell.
Time Local(const Time& t);

}  // namespace timestamp
