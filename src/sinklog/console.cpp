// The console line form of the log files: readable in a pager, with the
// fields kept as JSON so tools can still pick them apart.
#include <algorithm>
#include <cctype>

#include "jsonw/escape.h"
#include "sinklog/sinklog.h"
#include "timestamp/local.h"

namespace sinklog {
namespace {

void AppendValue(std::string& out, const slog::Value& v) {
  using K = slog::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      out += "null";
      return;
    case K::kInt64:
    case K::kUint64:
    case K::kBool:
      out += v.String();
      return;
    case K::kFloat64:
      // NaN and infinities have no JSON number: written as text.
      if (!jsonw::AppendDouble(out, v.AsFloat64())) jsonw::AppendString(out, v.String(), false);
      return;
    case K::kStrings: {
      out += '[';
      const auto& list = v.AsStrings();
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        jsonw::AppendString(out, list[i], false);
      }
      out += ']';
      return;
    }
    default:
      jsonw::AppendString(out, v.String(), false);
  }
}

// "2024-03-05T14:07:09.123+0100", or "...123Z" in UTC.
std::string ConsoleTime(slog::TimePoint tp) {
  auto t = timestamp::Local(timestamp::FromTimePoint(tp)).FormatRFC3339Millis();
  if (!t) return "";
  std::string s = *t;
  if (s.size() >= 6 && s[s.size() - 3] == ':') s.erase(s.size() - 3, 1);
  return s;
}

}  // namespace

std::string FormatConsoleEntry(const Entry& entry, std::span<const slog::Attr> fields) {
  std::string out;
  if (entry.time != slog::TimePoint()) {
    out += ConsoleTime(entry.time);
    out += '\t';
  }
  std::string level = LevelName(entry.level);
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  out += level;
  out += '\t';
  out += entry.message;
  if (!fields.empty()) {
    out += "\t{";
    bool first = true;
    for (const slog::Attr& a : fields) {
      if (!first) out += ", ";
      first = false;
      jsonw::AppendString(out, a.key, false);
      out += ": ";
      AppendValue(out, a.value);
    }
    out += '}';
  }
  return out;
}

}  // namespace sinklog
