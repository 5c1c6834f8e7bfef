#include "slog/slog.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace slog {
namespace {

class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  errors::Status Handle(const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
};

// Puts a fixed list of attributes before each record's own, then passes the
// record on. Stacked WithAttrs calls fold into one of these over the same
// inner handler.
class PresetAttrsHandler final : public Handler {
 public:
  PresetAttrsHandler(std::shared_ptr<Handler> inner, std::vector<Attr> preset)
      : inner_(std::move(inner)), preset_(std::move(preset)) {}

  bool Enabled(Level level) const override { return inner_->Enabled(level); }

  errors::Status Handle(const Record& record) override {
    Record r;
    r.time = record.time;
    r.level = record.level;
    r.message = record.message;
    r.source = record.source;
    r.attrs.reserve(preset_.size() + record.attrs.size());
    r.attrs.insert(r.attrs.end(), preset_.begin(), preset_.end());
    r.attrs.insert(r.attrs.end(), record.attrs.begin(), record.attrs.end());
    return inner_->Handle(r);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    if (attrs.empty()) return shared_from_this();
    std::vector<Attr> all = preset_;
    all.insert(all.end(), std::make_move_iterator(attrs.begin()),
               std::make_move_iterator(attrs.end()));
    return std::make_shared<PresetAttrsHandler>(inner_, std::move(all));
  }

 private:
  const std::shared_ptr<Handler> inner_;
  const std::vector<Attr> preset_;
};

const std::shared_ptr<Handler>& Discard() {
  static const std::shared_ptr<Handler> h = std::make_shared<DiscardHandler>();
  return h;
}

struct DefaultLogger {
  std::mutex mu;
  Logger logger;
};

DefaultLogger& TheDefault() {
  static DefaultLogger* d = new DefaultLogger();  // never destroyed: logging may run during exit
  return *d;
}

void DropEmpty(std::vector<Attr>& attrs) {
  std::erase_if(attrs, [](const Attr& a) { return a.IsEmpty(); });
}

}  // namespace

std::string LevelName(Level level) {
  auto name = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  const int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo)) return name("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return name("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return name("WARN", l - static_cast<int>(Level::kWarn));
  return name("ERROR", l - static_cast<int>(Level::kError));
}

const Attr* Record::Find(std::string_view key) const {
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.key == key; });
  return it == attrs.end() ? nullptr : &*it;
}

std::shared_ptr<Handler> Handler::WithAttrs(std::vector<Attr> attrs) {
  if (attrs.empty()) return shared_from_this();
  return std::make_shared<PresetAttrsHandler>(shared_from_this(), std::move(attrs));
}

Logger::Logger() : handler_(Discard()) {}

Logger::Logger(std::shared_ptr<Handler> handler)
    : handler_(handler ? std::move(handler) : Discard()) {}

Logger Logger::WithAttrs(std::vector<Attr> attrs) const {
  DropEmpty(attrs);
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

void Logger::LogAttrs(Level level, Message msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  DropEmpty(attrs);
  Record r;
  r.time = Clock::now();
  r.level = level;
  r.message = std::string(msg.text);
  r.attrs = std::move(attrs);
  r.source = msg.source;
  // A failed write has nowhere better to be reported than the log itself.
  (void)handler_->Handle(r);
}

Logger Default() {
  DefaultLogger& d = TheDefault();
  std::lock_guard lock(d.mu);
  return d.logger;
}

void SetDefault(Logger logger) {
  DefaultLogger& d = TheDefault();
  std::lock_guard lock(d.mu);
  d.logger = std::move(logger);
}

}  // namespace slog
