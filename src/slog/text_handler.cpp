#include "slog/text_handler.h"

#include <errno.h>
#include <fmt/format.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "errors/syserr.h"
#include "text/text.h"

namespace slog {
namespace {

constexpr uint32_t kPrintableCategories =
    U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;

// Whether s must be quoted to read back as one token: empty, or holding a
// space, '=', '"', a character that is not printable, or invalid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || (U_GET_GC_MASK(c) & kPrintableCategories) == 0) return true;
  }
  return false;
}

void AppendToken(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    zone =
        fmt::format("{}{:02d}:{:02d}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
}

void AppendAttrText(std::string& out, const Attr& attr) {
  if (!out.empty()) out += ' ';
  AppendToken(out, attr.key);
  out += '=';
  AppendToken(out, attr.value.String());
}

std::string FormatText(const Record& record) {
  std::string out;
  if (record.time != TimePoint()) AppendAttrText(out, Time("time", record.time));
  AppendAttrText(out, String("level", LevelName(record.level)));
  AppendAttrText(out, String("msg", record.message));
  for (const Attr& a : record.attrs) AppendAttrText(out, a);
  return out;
}

errors::Status TextHandler::Handle(const Record& record) {
  std::string line = FormatText(record);
  line += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("writing log record: %w", errors::FromErrno(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace slog
