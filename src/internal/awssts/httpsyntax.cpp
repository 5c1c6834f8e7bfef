/*
 * Strict tests and parsers for header names, header values, media types and the X-Amz-Date form,
 * with the matching formatter. ParseMediaType builds on IsToken for the type, the subtype and the
 * parameters. ParseAmzDate checks the shape before Number reads the digits, since Number itself
 * checks nothing.
 */
#include "internal/awssts/httpsyntax.h"

#include <fmt/format.h>

#include "text/fold.h"
#include "text/strings.h"

namespace internal::awssts {

namespace {

bool IsTokenChar(unsigned char ch) {
  if (ch >= 'a' && ch <= 'z') return true;
  if (ch >= 'A' && ch <= 'Z') return true;
  if (ch >= '0' && ch <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

// True for an empty string, so the caller has to check the length first.
bool IsDigits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Needs digits only and a value that fits an int; callers here pass at most four digits.
int Number(std::string_view s) {
  int n = 0;
  for (char ch : s) n = n * 10 + (ch - '0');
  return n;
}

errors::Error MediaError(std::string_view why) { return errors::Errorf("mime: %s", why); }

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (!IsTokenChar(ch)) return false;
  }
  return true;
}

// Bytes are read as unsigned, so those from 0x80 up pass; as signed values they would compare
// below the space and be refused.
bool IsFieldValue(std::string_view s) {
  for (unsigned char ch : s) {
    if ((ch < ' ' && ch != '\t') || ch == 0x7f) return false;
  }
  return true;
}

errors::Result<std::string> ParseMediaType(std::string_view value) {
  const size_t semi = value.find(';');
  const std::string_view type = text::TrimSpace(value.substr(0, semi));
  if (type.empty()) return errors::Fail(MediaError("no media type"));
  // The first slash splits, so in "a/b/c" the second lands in the subtype, where IsToken refuses
  // it.
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return errors::Fail(MediaError("invalid media type"));
  }
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  // A trailing semicolon passes, as in "text/xml;", but an empty parameter between two semicolons
  // fails for want of "=".
  while (!text::TrimSpace(rest).empty()) {
    const size_t next = rest.find(';');
    const std::string_view param = text::TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !IsToken(text::TrimSpace(param.substr(0, eq)))) {
      return errors::Fail(MediaError("invalid media parameter"));
    }
    const std::string_view v = text::TrimSpace(param.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!quoted && !IsToken(v)) return errors::Fail(MediaError("invalid media parameter"));
  }
  return text::ToLower(type);
}

errors::Result<std::chrono::sys_seconds> ParseAmzDate(std::string_view value) {
  using namespace std::chrono;
  const auto bad = [&] {
    return errors::Fail(errors::Errorf("parsing time %q: want %s", value, kAmzDateLayout));
  };
  // The size comes first, so the indexing stays in range.
  if (value.size() != 16 || value[8] != 'T' || value[15] != 'Z' || !IsDigits(value.substr(0, 8)) ||
      !IsDigits(value.substr(9, 6))) {
    return bad();
  }
  const year_month_day ymd{year(Number(value.substr(0, 4))),
                           month(static_cast<unsigned>(Number(value.substr(4, 2)))),
                           day(static_cast<unsigned>(Number(value.substr(6, 2))))};
  const int h = Number(value.substr(9, 2)), m = Number(value.substr(11, 2)),
            s = Number(value.substr(13, 2));
  // ymd.ok() refuses days the calendar lacks, such as 20150230. A second of 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

std::string FormatAmzDate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor gives the start of the day before 1970 as well, so the remainder is never negative.
  const auto day_start = floor<days>(t);
  const year_month_day ymd(day_start);
  const hh_mm_ss hms(t - day_start);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace internal::awssts
