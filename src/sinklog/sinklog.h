// The sink logger: the lowest logging layer, beneath the structured logger
// (slog). It writes leveled entries with key/value fields, one line each, to
// outputs named by URL: "stderr", "stdout", a file path, or any scheme that a
// package registered a factory for (the rotating log files register
// "vdk-log-dir"). The logging set-up builds one at start; the bridges of
// loghooks route the other front ends into it.
//
// Loggers are cheap values, safe to copy and to use from any thread. Outputs
// (Sink, WriteSyncer) must be safe from any thread too: a logger writes each
// entry with one Write call and does not lock around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "slog/value.h"
#include "urlparse/urlparse.h"

namespace sinklog {

// Severity of an entry; higher is more severe.
enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,  // development panic
  kPanic = 4,
  kFatal = 5,
  kInvalid = 6,  // marks a level that is not one of the above
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal"; any other
// value as "Level(n)".
std::string LevelName(Level level);

// A level shared by every copy of it and by the loggers built on it, changed
// atomically while they read it.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo);

  Level Get() const { return static_cast<Level>(v_->load(std::memory_order_relaxed)); }
  void Set(Level level) { v_->store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= Get(); }

 private:
  std::shared_ptr<std::atomic<int>> v_;
};

// A destination of encoded log lines.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  // Writes data; returns how much was written, or the error (with possibly
  // part of data written).
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
  // Flushes what was written to stable storage.
  virtual errors::Status Sync() = 0;
};

// An output opened from a URL; closed by whoever opened it.
class Sink : public WriteSyncer {
 public:
  virtual errors::Status Close() = 0;
};

// Makes the sink for a URL of the scheme it was registered for. Returns the
// sink or why it cannot be made.
using SinkFactory = std::function<errors::Result<std::shared_ptr<Sink>>(const urlparse::URL&)>;

// Makes scheme known to OpenSink. Fails when the scheme is not a valid URL
// scheme, or when it is already registered ("file" is built in).
errors::Status RegisterSink(std::string_view scheme, SinkFactory factory);

// Opens one output: "stderr" and "stdout" are the process's streams (never
// closed by Close; what is written to them is escaped as terminal::Escape
// does, since they may be a terminal); a text without a scheme (no ':' before the first '/')
// is a file path, taken as it is; a "file:" URL names a file too; either is
// opened for appending and created when missing. Any other scheme goes to
// its registered factory. Fails with a clear error for an unknown scheme, a
// malformed URL, or the factory's or the system's error.
errors::Result<std::shared_ptr<Sink>> OpenSink(std::string_view url);

// Opens every URL and returns one output that writes to all of them in
// order. On failure the outputs opened so far are closed again.
errors::Result<std::shared_ptr<Sink>> Open(const std::vector<std::string>& urls);

// One entry as the logger writes it.
struct Entry {
  Level level = Level::kInfo;
  slog::TimePoint time;  // the epoch means "no time": left out of the line
  std::string message;
  std::string caller;  // "file:line", or empty
};

// The line of an entry (no line end):
//   time=2024-03-05T14:07:09.123+01:00 level=info msg="..." caller=f.cpp:12 k=v
// written with slog's text rules, so keys and values read back unambiguously.
std::string FormatEntry(const Entry& entry, std::span<const slog::Attr> fields);

// The line of an entry in the console form (no line end): local time with
// milliseconds and a numeric zone, the level in capitals, the message and,
// when there are fields, one JSON object with a blank after each colon and
// comma, separated by tabs:
//   2024-03-05T14:07:09.123+0100<TAB>INFO<TAB>vdk command<TAB>{"pid": 42}
// The caller is not written.
std::string FormatConsoleEntry(const Entry& entry, std::span<const slog::Attr> fields);

// Turns an entry and its fields into one line without its line end.
using Encoder = std::string (*)(const Entry&, std::span<const slog::Attr>);

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  // A logger writing to out the entries at or above level.
  Logger(std::shared_ptr<WriteSyncer> out, AtomicLevel level);

  Level GetLevel() const { return level_.Get(); }
  const AtomicLevel& level() const { return level_; }
  // Whether an entry at this level would be written.
  bool Enabled(Level level) const { return out_ != nullptr && level_.Enabled(level); }

  // The same logger writing its lines with encoder (FormatEntry unless set).
  Logger WithEncoder(Encoder encoder) const;

  // A logger that adds these fields before each entry's own.
  Logger With(std::vector<slog::Attr> fields) const;

  // Writes the entry with the logger's fields and these, when its level is
  // enabled. A write error has nowhere to go and is dropped.
  void Write(const Entry& entry, std::span<const slog::Attr> fields) const;
  // The same with the current time and no caller.
  void Log(Level level, std::string_view message, std::span<const slog::Attr> fields = {}) const;

  // Flushes the output; fine on a discarding logger.
  errors::Status Sync() const;

 private:
  std::shared_ptr<WriteSyncer> out_;
  AtomicLevel level_;
  std::vector<slog::Attr> fields_;
  Encoder encoder_ = &FormatEntry;
};

}  // namespace sinklog
