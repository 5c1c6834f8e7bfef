// Durations as Go's time.Duration.String writes them ("1h30m0s", "1.5ms").
#include <cstdint>
#include <string>

#include "text/text.h"

namespace text {
namespace {

// Writes the fraction v / 10^prec (".125") before pos, trimming trailing
// zeros and the point itself when the fraction is zero; returns v / 10^prec.
uint64_t PutFraction(char* buf, size_t& pos, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return v;
}

void PutInt(char* buf, size_t& pos, uint64_t v) {
  do {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(int64_t nanoseconds) {
  constexpr uint64_t kMicrosecond = 1000, kMillisecond = 1000 * kMicrosecond,
                     kSecond = 1000 * kMillisecond;
  // Largest output: "-2562047h47m16.854775808s" (25 bytes).
  char buf[32];
  size_t pos = sizeof buf;
  const bool neg = nanoseconds < 0;
  // Magnitude in unsigned arithmetic so that INT64_MIN needs no special case.
  uint64_t u = static_cast<uint64_t>(nanoseconds);
  if (neg) u = ~u + 1;

  if (u < kSecond) {
    int prec;
    buf[--pos] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      buf[--pos] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // U+00B5 MICRO SIGN, as two bytes of UTF-8.
      buf[--pos] = '\xB5';
      buf[--pos] = '\xC2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = PutFraction(buf, pos, u, prec);
    PutInt(buf, pos, u);
  } else {
    buf[--pos] = 's';
    u = PutFraction(buf, pos, u, 9);
    PutInt(buf, pos, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      PutInt(buf, pos, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--pos] = 'h';
        PutInt(buf, pos, u);
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

}  // namespace text
