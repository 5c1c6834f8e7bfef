// The joins between the program's logging front ends. Code logs through the
// structured logger (slog); beneath it one sink logger (sinklog) writes to
// the log files and, when asked, standard error. The legacy logger
// (legacylog), the standard-log bridge (slog::PrintLine) and the RPC
// library's logger are routed into the same place. This file holds the
// level maps between the front ends and the operations that join them; the
// RPC library's hook lives in loghooks/rpclog so that only the programs that
// use RPC link it.
//
// The process-wide settings (SetLevel, SetDefaultStructuredLogger) are meant
// to be made once at start; every function here is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "legacylog/legacylog.h"
#include "logfields/logfields.h"
#include "sinklog/sinklog.h"
#include "slog/slog.h"
#include "text/sprintf.h"

namespace loghooks {

// Legacy level to sink level: panic, fatal, error -> error; warn -> warn;
// info -> info; debug -> debug. Trace, and any other level, -> info.
sinklog::Level SinkLevelFromLegacyLevel(legacylog::Level level);
// Sink level to structured level: debug -> debug, info -> info, warn ->
// warn, error and everything more severe (the invalid level included) ->
// error; a value outside the scale -> debug.
slog::Level StructuredLevelFromSinkLevel(sinklog::Level level);
// Legacy level to structured level: debug and trace -> debug, info -> info,
// warn -> warn, error, panic and fatal -> error; others -> debug.
slog::Level StructuredLevelFromLegacyLevel(legacylog::Level level);

// The process-wide sink level, debug at start. Sink loggers built on it
// follow SetLevel.
sinklog::AtomicLevel SinkAtomicLevel();

// Applies a legacy level to the three front ends, in this order: the shared
// sink level (SinkLevelFromLegacyLevel), the process-wide legacy logger,
// and the standard-log bridge (StructuredLevelFromLegacyLevel).
void SetLevel(legacylog::Level level);

// A structured logger whose records go to sink. Its minimum level is
// StructuredLevelFromSinkLevel of sink's level now, fixed from then on.
// Records reach the sink at the level of the same name (other levels at
// info) with their own time and message; their attributes, after those the
// logger was derived with, become the entry's fields, except attributes
// with an empty key or a null value. With add_source each entry carries
// "caller" with the log call's file and line.
slog::Logger NewStructuredLoggerFromSink(const sinklog::Logger& sink, bool add_source);

// Makes NewStructuredLoggerFromSink(sink, add_source) slog's process default,
// so the standard-log bridge's lines go to sink too.
void SetDefaultStructuredLogger(const sinklog::Logger& sink, bool add_source);

// A legacy-logger hook that writes the entries of its levels to a sink
// logger, at the level SinkLevelFromLegacyLevel gives, with the entry's
// message and fields. The sink stamps the time itself. Never fails.
class StructuredLogHook final : public legacylog::Hook {
 public:
  StructuredLogHook(std::vector<legacylog::Level> levels, sinklog::Logger log)
      : ActiveLevels(std::move(levels)), Log(std::move(log)) {}

  std::vector<legacylog::Level> Levels() const override { return ActiveLevels; }
  errors::Status Fire(const legacylog::Entry& entry) override;

  const std::vector<legacylog::Level> ActiveLevels;
  const sinklog::Logger Log;
};

std::shared_ptr<StructuredLogHook> NewLegacyLogBridgeHook(std::vector<legacylog::Level> levels,
                                                          sinklog::Logger log);

// A legacy formatter that gives no bytes for every entry: with it the legacy
// logger's own output stays empty and entries leave only through hooks.
class NoopFormatter final : public legacylog::Formatter {
 public:
  errors::Result<std::string> Format(const legacylog::Entry&) override { return std::string(); }
};

// The RPC library's logger interface answered by a structured logger. The
// plain and "ln" forms join their arguments as text: each in its default
// text form, with one space between neighbours only when neither is text;
// the "f" forms apply the format. Fatal forms log at error and end the
// process with status 1. V is false at every verbosity, so the library's
// verbose logging stays off.
class StructuredRPCLogger {
 public:
  explicit StructuredRPCLogger(slog::Logger l) : l_(std::move(l)) {}

  const slog::Logger& logger() const { return l_; }

  template <class... A>
  void Info(const A&... args) const {
    l_.Info(JoinAsText(args...));
  }
  template <class... A>
  void Infoln(const A&... args) const {
    l_.Info(JoinAsText(args...));
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    l_.Info(text::Sprintf(format, args...));
  }
  template <class... A>
  void Warning(const A&... args) const {
    l_.Warn(JoinAsText(args...));
  }
  template <class... A>
  void Warningln(const A&... args) const {
    l_.Warn(JoinAsText(args...));
  }
  template <class... A>
  void Warningf(std::string_view format, const A&... args) const {
    l_.Warn(text::Sprintf(format, args...));
  }
  template <class... A>
  void Error(const A&... args) const {
    l_.Error(JoinAsText(args...));
  }
  template <class... A>
  void Errorln(const A&... args) const {
    l_.Error(JoinAsText(args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    l_.Error(text::Sprintf(format, args...));
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... args) const {
    logfields::Fatal(l_, JoinAsText(args...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... args) const {
    logfields::Fatal(l_, JoinAsText(args...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    logfields::Fatal(l_, text::Sprintf(format, args...));
  }
  bool V(int /*level*/) const { return false; }

  // The text that the plain forms log for these arguments.
  template <class... A>
  static std::string JoinAsText(const A&... args) {
    std::string out;
    bool prev_text = true;  // no space before the first argument
    bool first = true;
    auto add = [&](const auto& a) {
      constexpr bool is_text =
          std::is_convertible_v<const std::remove_cvref_t<decltype(a)>&, std::string_view>;
      if (!first && !is_text && !prev_text) out += ' ';
      out += text::Sprintf("%v", a);
      prev_text = is_text;
      first = false;
    };
    (add(args), ...);
    (void)add;  // unused when there are no arguments
    return out;
  }

 private:
  slog::Logger l_;
};

}  // namespace loghooks
