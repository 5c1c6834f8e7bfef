// Points in time as the program stores and exchanges them: in the server's
// JSON, the state file, expiry lines of generated files and logs. A Time is
// an instant with nanosecond precision plus the UTC offset it was parsed or
// made with, so a time read from text is written back with its own offset.
// Calendar arithmetic is proleptic Gregorian; there is no time zone database:
// an offset is a fixed number of seconds east of UTC. Times are plain values,
// safe to copy and share between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace timestamp {

class Time {
 public:
  // The zero time: January 1, year 1, 00:00:00 UTC, which an unset time
  // field holds.
  Time() = default;

  // True for the zero instant (whatever the offset).
  bool IsZero() const;

  // Seconds since 1970-01-01T00:00:00Z (negative before).
  int64_t Unix() const { return sec_; }
  // Nanoseconds since 1970-01-01T00:00:00Z. Saturates at the int64 limits
  // outside the years 1678 to 2262, where it cannot be represented.
  int64_t UnixNano() const;
  // The nanosecond within the second, in [0, 999999999].
  int32_t Nanosecond() const { return nsec_; }
  // The UTC offset in seconds east of Greenwich.
  int32_t Offset() const { return offset_; }

  // The same instant, shown with the given offset (seconds east) or in UTC.
  Time In(int32_t offset_seconds) const;
  Time UTC() const { return In(0); }

  // The time d later (earlier when negative). Saturates at the limits of the
  // representable range instead of wrapping.
  Time Add(std::chrono::nanoseconds d) const;
  // The duration *this - u, saturated to the range of std::chrono::nanoseconds
  // (about 292 years) when the difference does not fit.
  std::chrono::nanoseconds Sub(const Time& u) const;

  // RFC 3339 with the time's own offset: "Z" when it is zero, else ±hh:mm
  // (seconds of an offset are dropped). FormatRFC3339 adds the fraction of a
  // second with up to nine digits, trailing zeros trimmed, and no point for a
  // whole second; FormatRFC3339Seconds never writes a fraction. Fails when
  // the year, in the time's offset, lies outside 0 to 9999, or when the
  // offset is 24 hours or more.
  errors::Result<std::string> FormatRFC3339() const;
  errors::Result<std::string> FormatRFC3339Seconds() const;
  // RFC 3339 with exactly three digits of milliseconds (truncated), as log
  // lines write times: "2024-03-05T14:07:09.120+01:00". Fails as above.
  errors::Result<std::string> FormatRFC3339Millis() const;
  // The shape of FormatRFC3339 for any time, never failing: a year outside
  // 0 to 9999 gets more digits or a sign, an offset of a day or more more
  // hours. Not RFC 3339 then; for places that must show such a time anyway.
  std::string FormatRFC3339Unchecked() const;

  // "2024-03-01 10:00:00.5 +0000 UTC", or "... +0200 +0200" for a non-zero
  // offset: the default text of a time in messages and logs ("%v"). Never
  // fails; years outside 0 to 9999 are written with more digits or a sign.
  std::string String() const;

  // Comparisons are by instant: the same instant with different offsets is
  // equal.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // The constructors below.
  friend Time Unix(int64_t sec, int64_t nsec);
  friend errors::Result<Time> Parse(std::string_view s);

 private:
  // sec_ is Unix seconds, nsec_ lies in [0, 1e9).
  Time(int64_t unix_sec, int32_t nsec, int32_t offset)
      : sec_(unix_sec), nsec_(nsec), offset_(offset) {}

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The current time, in UTC.
Time Now();

// The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, in
// UTC. nsec may lie outside [0, 999999999]; it is carried into the seconds.
Time Unix(int64_t sec, int64_t nsec);

// Parses an RFC 3339 date and time: "2006-01-02T15:04:05Z", with 't' also
// accepted for the separator, "z" for "Z", an optional fraction of one to
// nine digits after a point, and a zone of "Z" or ±hh:mm (hours up to 23,
// minutes up to 59), which the result keeps as its offset. Fails, with the
// input quoted in the message, on any other form: fields out of range (the
// day for its month and year, a leap second 60), missing parts, or text
// after the zone.
errors::Result<Time> Parse(std::string_view s);

// Parses the date of an HTTP header in the three forms HTTP allows: the
// preferred "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850
// "Sunday, 06-Nov-94 08:49:37 GMT" (years 69..99 are 19xx, else 20xx) and
// the asctime form "Sun Nov  6 08:49:37 1994". The result is in UTC. Names
// are matched as written (case counts); the weekday is not checked against
// the date. Fails, quoting the input, on any other text, the empty one
// included.
errors::Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace timestamp
