#include "timestamp/timestamp.h"

#include <limits>
#include <string>

#include "timestamp/civil.h"

namespace timestamp {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// Errors of FormatRFC3339*: the shapes JSON and the stores cannot hold.
constexpr std::string_view kYearOutOfRange = "formatting time: year %d outside of range [0,9999]";
constexpr std::string_view kOffsetOutOfRange =
    "formatting time: zone offset %d seconds is 24 hours or more";

// Appends v in decimal, zero-padded to width digits, with a leading '-' for
// negatives (as Go writes years: -0001).
void AppendInt(std::string& out, int64_t v, int width) {
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) out.push_back('-');
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Seconds shifted into the offset's wall clock; saturated, since only
// absurd Unix() inputs get near the limits.
int64_t LocalSeconds(int64_t sec, int32_t offset) {
  int64_t local;
  if (__builtin_add_overflow(sec, static_cast<int64_t>(offset), &local)) {
    return offset > 0 ? kMaxInt64 : kMinInt64;
  }
  return local;
}

void AppendDateTime(std::string& out, const civil::Fields& f, char separator) {
  AppendInt(out, f.date.year, 4);
  out.push_back('-');
  AppendInt(out, f.date.month, 2);
  out.push_back('-');
  AppendInt(out, f.date.day, 2);
  out.push_back(separator);
  AppendInt(out, f.hour, 2);
  out.push_back(':');
  AppendInt(out, f.minute, 2);
  out.push_back(':');
  AppendInt(out, f.second, 2);
}

// ".123" for 123000000 ns; nothing for zero.
void AppendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

// The offset in whole minutes as sign, hours, [colon,] minutes. Seconds of
// the offset are dropped, as RFC 3339 has no place for them.
void AppendOffset(std::string& out, int32_t offset, bool colon) {
  int64_t minutes = offset / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendInt(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  AppendInt(out, minutes % 60, 2);
}

// Seconds saturated to the int64 range, for sums that may overflow.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

}  // namespace

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::UnixNano() const {
  int64_t ns;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nsec_), &ns)) {
    return sec_ < 0 ? kMinInt64 : kMaxInt64;
  }
  return ns;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t dsec = d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --dsec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++dsec;
  }
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    // Pin to the first or last representable instant.
    return dsec > 0 ? Time(kMaxInt64, static_cast<int32_t>(kNanosPerSecond - 1), offset_)
                    : Time(kMinInt64, 0, offset_);
  }
  return Time(sec, static_cast<int32_t>(nsec), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  using std::chrono::nanoseconds;
  const nanoseconds kMax = nanoseconds::max(), kMin = nanoseconds::min();
  int64_t dsec, ns;
  if (__builtin_sub_overflow(sec_, u.sec_, &dsec) ||
      __builtin_mul_overflow(dsec, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nsec_ - u.nsec_), &ns)) {
    return *this > u ? kMax : kMin;
  }
  return nanoseconds(ns);
}

errors::Result<std::string> Time::FormatRFC3339() const {
  auto s = FormatRFC3339Seconds();
  if (!s) return s;
  // Insert the fraction before the zone, which is "Z" or "±hh:mm".
  std::string frac;
  AppendFraction(frac, nsec_);
  s->insert(s->size() - (offset_ == 0 ? 1 : 6), frac);
  return s;
}

errors::Result<std::string> Time::FormatRFC3339Millis() const {
  auto s = FormatRFC3339Seconds();
  if (!s) return s;
  std::string frac = ".";
  AppendInt(frac, nsec_ / 1'000'000, 3);
  s->insert(s->size() - (offset_ == 0 ? 1 : 6), frac);
  return s;
}

errors::Result<std::string> Time::FormatRFC3339Seconds() const {
  const civil::Fields f = civil::Split(LocalSeconds(sec_, offset_));
  if (f.date.year < 0 || f.date.year > 9999) {
    return errors::Fail(errors::Errorf(kYearOutOfRange, f.date.year));
  }
  if (offset_ <= -civil::kSecondsPerDay || offset_ >= civil::kSecondsPerDay) {
    return errors::Fail(errors::Errorf(kOffsetOutOfRange, offset_));
  }
  std::string out;
  out.reserve(35);
  AppendDateTime(out, f, 'T');
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, offset_, /*colon=*/true);
  }
  return out;
}

std::string Time::FormatRFC3339Unchecked() const {
  const civil::Fields f = civil::Split(LocalSeconds(sec_, offset_));
  std::string out;
  out.reserve(40);
  AppendDateTime(out, f, 'T');
  AppendFraction(out, nsec_);
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, offset_, /*colon=*/true);
  }
  return out;
}

std::string Time::String() const {
  const civil::Fields f = civil::Split(LocalSeconds(sec_, offset_));
  std::string out;
  out.reserve(40);
  AppendDateTime(out, f, ' ');
  AppendFraction(out, nsec_);
  out.push_back(' ');
  AppendOffset(out, offset_, /*colon=*/false);
  out.push_back(' ');
  // A fixed offset has no zone name of its own; it is written as its number.
  if (offset_ == 0) {
    out += "UTC";
  } else {
    AppendOffset(out, offset_, /*colon=*/false);
  }
  return out;
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Unix(0, ns.count());
}

Time Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --carry;
    }
    sec = SaturatingAdd(sec, carry);
  }
  return Time(sec, static_cast<int32_t>(nsec), 0);
}

}  // namespace timestamp
