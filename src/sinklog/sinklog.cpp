#include "sinklog/sinklog.h"

#include <fmt/format.h>

#include "slog/mask.h"
#include "slog/text_handler.h"

namespace sinklog {

std::string LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kInvalid:
      break;
  }
  return fmt::format("Level({})", static_cast<int>(level));
}

AtomicLevel::AtomicLevel(Level level)
    : v_(std::make_shared<std::atomic<int>>(static_cast<int>(level))) {}

std::string FormatEntry(const Entry& entry, std::span<const slog::Attr> fields) {
  std::string out;
  if (entry.time != slog::TimePoint()) slog::AppendAttrText(out, slog::Time("time", entry.time));
  slog::AppendAttrText(out, slog::String("level", LevelName(entry.level)));
  slog::AppendAttrText(out, slog::String("msg", entry.message));
  if (!entry.caller.empty()) slog::AppendAttrText(out, slog::String("caller", entry.caller));
  for (const slog::Attr& a : fields) slog::AppendAttrText(out, a);
  return out;
}

Logger::Logger() : level_(Level::kInvalid) {}

Logger::Logger(std::shared_ptr<WriteSyncer> out, AtomicLevel level)
    : out_(std::move(out)), level_(std::move(level)) {}

Logger Logger::WithEncoder(Encoder encoder) const {
  Logger l = *this;
  l.encoder_ = encoder;
  return l;
}

Logger Logger::With(std::vector<slog::Attr> fields) const {
  Logger l = *this;
  l.fields_.insert(l.fields_.end(), std::make_move_iterator(fields.begin()),
                   std::make_move_iterator(fields.end()));
  return l;
}

void Logger::Write(const Entry& entry, std::span<const slog::Attr> fields) const {
  if (!Enabled(entry.level)) return;
  // Every line of every output passes here: none leaves with a URL's user
  // part in it, whatever text its caller put in the entry.
  Entry masked = entry;
  masked.message = slog::MaskedText(entry.message);
  std::string line;
  if (fields_.empty()) {
    line = encoder_(masked, slog::MaskedAttrs(fields));
  } else {
    std::vector<slog::Attr> all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    line = encoder_(masked, slog::MaskedAttrs(all));
  }
  line += '\n';
  // Nowhere is left to report a failed write of the log itself.
  (void)out_->Write(line);
}

void Logger::Log(Level level, std::string_view message, std::span<const slog::Attr> fields) const {
  if (!Enabled(level)) return;
  Write(Entry{level, slog::Clock::now(), std::string(message), {}}, fields);
}

errors::Status Logger::Sync() const {
  if (out_ == nullptr) return {};
  return out_->Sync();
}

}  // namespace sinklog
