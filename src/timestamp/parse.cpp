// Strict RFC 3339 reading: exactly "YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|±hh:mm)",
// case-insensitive in T and Z as RFC 3339 allows, and nothing else.
#include <string_view>

#include "timestamp/civil.h"
#include "timestamp/timestamp.h"

namespace timestamp {
namespace {

// Every failure names the input and what is wrong with it.
constexpr std::string_view kParseError = "parsing time %q as RFC 3339: %s";

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  std::string_view Rest() const { return s_.substr(pos_); }

  // Consumes c when it is next.
  bool Accept(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Reads exactly n ASCII digits; false (consuming nothing) otherwise.
  bool Digits(int n, int64_t& out) {
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(n);
    out = v;
    return true;
  }

  // Reads a run of ASCII digits (possibly empty); returns how many.
  size_t DigitRun(std::string_view& run) {
    size_t start = pos_;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    run = s_.substr(start, pos_ - start);
    return run.size();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

errors::Result<Time> Parse(std::string_view s) {
  auto fail = [s](std::string_view why) {
    return errors::Fail(errors::Errorf(kParseError, s, why));
  };
  Reader r(s);
  int64_t year, month, day, hour, minute, second;

  // A field is either two digits in range or a clear complaint about it.
  if (!r.Digits(4, year)) return fail("expected a four-digit year");
  if (!r.Accept('-')) return fail("expected '-' after the year");
  if (!r.Digits(2, month)) return fail("expected a two-digit month");
  if (month < 1 || month > 12) return fail("month out of range");
  if (!r.Accept('-')) return fail("expected '-' after the month");
  if (!r.Digits(2, day)) return fail("expected a two-digit day");
  if (day < 1 || day > civil::DaysInMonth(year, static_cast<int>(month))) {
    return fail("day out of range");
  }
  if (!r.Accept('T') && !r.Accept('t')) return fail("expected 'T' between date and time");
  if (!r.Digits(2, hour)) return fail("expected a two-digit hour");
  if (hour > 23) return fail("hour out of range");
  if (!r.Accept(':')) return fail("expected ':' after the hour");
  if (!r.Digits(2, minute)) return fail("expected two-digit minutes");
  if (minute > 59) return fail("minute out of range");
  if (!r.Accept(':')) return fail("expected ':' after the minutes");
  if (!r.Digits(2, second)) return fail("expected two-digit seconds");
  // 60 is RFC 3339 syntax for a leap second, which an instant cannot hold.
  if (second > 59) return fail("second out of range");

  int32_t nsec = 0;
  if (r.Accept('.')) {
    std::string_view frac;
    if (r.DigitRun(frac) == 0) return fail("expected digits after the decimal point");
    if (frac.size() > 9) return fail("more than nine fraction digits");
    for (size_t i = 0; i < 9; ++i) {
      nsec = nsec * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    }
  }

  int32_t offset = 0;
  if (r.AtEnd()) return fail("missing zone (\"Z\" or ±hh:mm)");
  if (!r.Accept('Z') && !r.Accept('z')) {
    const char sign = r.Peek();
    if (!r.Accept('+') && !r.Accept('-')) return fail("expected zone \"Z\" or ±hh:mm");
    int64_t oh, om;
    if (!r.Digits(2, oh)) return fail("expected two-digit zone hours");
    if (!r.Accept(':')) return fail("expected ':' in the zone offset");
    if (!r.Digits(2, om)) return fail("expected two-digit zone minutes");
    if (oh > 23) return fail("zone offset hour out of range");
    if (om > 59) return fail("zone offset minute out of range");
    offset = static_cast<int32_t>((oh * 60 + om) * 60);
    if (sign == '-') offset = -offset;
  }
  if (!r.AtEnd()) return fail("unexpected text after the zone");

  const int64_t days = civil::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  const int64_t local = days * civil::kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time(local - offset, nsec, offset);
}

}  // namespace timestamp
