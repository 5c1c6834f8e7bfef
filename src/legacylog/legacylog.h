// The legacy logger: a leveled logger with hooks, a formatter and an output,
// kept for code written against that older interface. The logging set-up
// silences its own output and routes its entries into the sink logger
// through a hook (loghooks), so whatever still logs here lands in the same
// files as everything else.
//
// A Logger may be used from any thread; its settings are meant to be made
// once at start, though changing them later is safe too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "slog/value.h"

namespace legacylog {

// Lower numbers are more severe; a logger at level L logs entries <= L.
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Every level, most severe first.
const std::vector<Level>& AllLevels();

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; any other
// value as "unknown".
std::string_view LevelName(Level level);

class Logger;

// One log call. Fields are key/value pairs in no particular order.
struct Entry {
  const Logger* logger = nullptr;
  slog::TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<slog::Attr> data;
};

// Called for the entries of the levels it names, before the entry is
// formatted and written. Must be safe from any thread.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // Returns the error of handling the entry; the logger reports it on
  // standard error and goes on.
  virtual errors::Status Fire(const Entry& entry) = 0;
};

// Turns an entry into the bytes written to the output.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual errors::Result<std::string> Format(const Entry& entry) = 0;
};

// "time=... level=info msg=... key=value\n", in slog's text form.
class TextFormatter final : public Formatter {
 public:
  errors::Result<std::string> Format(const Entry& entry) override;
};

// Where formatted entries go; an empty function discards them.
using Output = std::function<void(std::string_view)>;
// Writes to standard error, escaped as every note for a person is
// (terminal::Stderr).
Output StderrOutput();

class Logger {
 public:
  // Level info, the TextFormatter, standard error, no hooks.
  Logger();

  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }

  void AddHook(std::shared_ptr<Hook> hook);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  std::shared_ptr<Formatter> GetFormatter() const;
  void SetOutput(Output output);

  // Logs message with fields when level is enabled: fires the hooks of the
  // level, then writes the formatted entry to the output. Hook and format
  // failures are reported on standard error. Panic and fatal entries are
  // logged like any other; they do not end the process.
  void Log(Level level, std::string_view message, std::vector<slog::Attr> fields = {}) const;

 private:
  std::atomic<uint32_t> level_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::shared_ptr<Formatter> formatter_;
  Output output_;
};

// The process-wide logger.
Logger& Standard();

}  // namespace legacylog
