#include "slog/text_handler.h"

#include <errno.h>
#include <unistd.h>

#include "errors/syserr.h"
#include "slog/mask.h"
#include "sysfd/sysfd.h"
#include "text/text.h"
#include "text/utf8.h"
#include "timestamp/local.h"
#include "timestamp/timestamp.h"

namespace slog {
namespace {

// Whether s must be quoted to read back as one token: empty, or holding a
// space, '=', '"', a character that is not printable, or invalid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    if (!r.valid || !text::IsPrint(r.rune)) return true;
    i += r.width;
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
  const timestamp::Time local = timestamp::Local(timestamp::FromTimePoint(t));
  auto text = local.FormatRFC3339Millis();
  // Only a year outside 0..9999 fails; the plain form still shows it.
  return text ? *text : local.String();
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
  Record masked = record;
  masked.message = MaskedText(record.message);
  masked.attrs = MaskedAttrs(record.attrs);
  std::string line = FormatText(masked);
  line += '\n';
  std::lock_guard lock(mu_);
  if (const sysfd::WriteResult r = sysfd::WriteAll(fd_, line); r.err != 0) {
    return errors::Fail(errors::Errorf("writing log record: %w", errors::FromErrno(r.err)));
  }
  return {};
}

}  // namespace slog
