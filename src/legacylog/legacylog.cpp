#include "legacylog/legacylog.h"

#include <unistd.h>

#include <algorithm>

#include "slog/mask.h"
#include "slog/text_handler.h"
#include "terminal/writer.h"

namespace legacylog {

const std::vector<Level>& AllLevels() {
  static const std::vector<Level> all = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn,
                                         Level::kInfo,  Level::kDebug, Level::kTrace};
  return all;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

errors::Result<std::string> TextFormatter::Format(const Entry& entry) {
  std::string out;
  if (entry.time != slog::TimePoint()) slog::AppendAttrText(out, slog::Time("time", entry.time));
  slog::AppendAttrText(out, slog::String("level", std::string(LevelName(entry.level))));
  slog::AppendAttrText(out, slog::String("msg", entry.message));
  for (const slog::Attr& a : entry.data) slog::AppendAttrText(out, a);
  out += '\n';
  return out;
}

Output StderrOutput() {
  return
      [](std::string_view text) { (void)terminal::Stderr().Write(terminal::SafeText::Of(text)); };
}

Logger::Logger()
    : level_(static_cast<uint32_t>(Level::kInfo)),
      formatter_(std::make_shared<TextFormatter>()),
      output_(StderrOutput()) {}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = formatter ? std::move(formatter) : std::make_shared<TextFormatter>();
}

std::shared_ptr<Formatter> Logger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::SetOutput(Output output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::Log(Level level, std::string_view message, std::vector<slog::Attr> fields) const {
  if (!IsLevelEnabled(level)) return;
  // The hooks (the log files) and the output get the texts masked: no
  // entry shows a URL's user part, whatever its caller put in it.
  Entry entry{this, slog::Clock::now(), level, slog::MaskedText(message),
              slog::MaskedAttrs(fields)};
  // Hooks run without the lock: they may ask this logger for its formatter.
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<Formatter> formatter;
  Output output;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
    formatter = formatter_;
    output = output_;
  }
  for (const auto& hook : hooks) {
    const auto levels = hook->Levels();
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
    if (auto st = hook->Fire(entry); !st) {
      (void)terminal::Stderr().Printf("Failed to fire hook: %s\n", st.error());
    }
  }
  auto text = formatter->Format(entry);
  if (!text) {
    (void)terminal::Stderr().Printf("Failed to obtain reader, %s\n", text.error());
    return;
  }
  if (output) output(*text);
}

Logger& Standard() {
  static Logger* l = new Logger();  // never destroyed: code may log during exit
  return *l;
}

}  // namespace legacylog
