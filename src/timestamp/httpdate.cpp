#include <array>
#include <cstdint>
#include <string_view>

#include "timestamp/civil.h"
#include "timestamp/timestamp.h"

namespace timestamp {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over one candidate layout; every step consumes its token or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return s_.empty(); }
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        if (index) *index = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool Digits(size_t n, int64_t& out) {
    if (s_.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // "hh:mm:ss".
  bool Clock(int64_t& h, int64_t& m, int64_t& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec) && h <= 23 &&
           m <= 59 && sec <= 59;
  }

 private:
  std::string_view s_;
};

struct Fields {
  int64_t year = 0, day = 0, hour = 0, minute = 0, second = 0;
  int month = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IMFFixdate(std::string_view s, Fields& f) {
  Cursor c(s);
  return c.Name(kDays) && c.Lit(", ") && c.Digits(2, f.day) && c.Lit(" ") &&
         c.Name(kMonths, &f.month) && c.Lit(" ") && c.Digits(4, f.year) && c.Lit(" ") &&
         c.Clock(f.hour, f.minute, f.second) && c.Lit(" GMT") && c.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx.
bool RFC850(std::string_view s, Fields& f) {
  Cursor c(s);
  if (!(c.Name(kLongDays) && c.Lit(", ") && c.Digits(2, f.day) && c.Lit("-") &&
        c.Name(kMonths, &f.month) && c.Lit("-") && c.Digits(2, f.year) && c.Lit(" ") &&
        c.Clock(f.hour, f.minute, f.second) && c.Lit(" GMT") && c.AtEnd())) {
    return false;
  }
  f.year += f.year >= 69 ? 1900 : 2000;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a blank or a zero).
bool ANSIC(std::string_view s, Fields& f) {
  Cursor c(s);
  if (!(c.Name(kDays) && c.Lit(" ") && c.Name(kMonths, &f.month) && c.Lit(" "))) return false;
  if (!(c.Lit(" ") ? c.Digits(1, f.day) : c.Digits(2, f.day))) return false;
  return c.Lit(" ") && c.Clock(f.hour, f.minute, f.second) && c.Lit(" ") && c.Digits(4, f.year) &&
         c.AtEnd();
}

}  // namespace

errors::Result<Time> ParseHTTPDate(std::string_view s) {
  Fields f;
  if (!IMFFixdate(s, f) && !RFC850(s, f) && !ANSIC(s, f)) {
    return errors::Fail(errors::Errorf("parsing time %q as an HTTP date: unknown form", s));
  }
  if (f.day < 1 || f.day > civil::DaysInMonth(f.year, f.month)) {
    return errors::Fail(errors::Errorf("parsing time %q as an HTTP date: day out of range", s));
  }
  const int64_t days = civil::DaysFromCivil(f.year, f.month, static_cast<int>(f.day));
  return Unix(days * civil::kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second, 0);
}

}  // namespace timestamp
