#include "loghooks/bridge.h"

#include <map>

#include "slog/stdlog.h"

namespace loghooks {
namespace {

using LL = legacylog::Level;
using SL = sinklog::Level;
using Structured = slog::Level;

// Built once, read-only afterwards.
const std::map<LL, SL>& LevelMap() {
  static const std::map<LL, SL> m = {
      {LL::kPanic, SL::kError}, {LL::kFatal, SL::kError}, {LL::kError, SL::kError},
      {LL::kWarn, SL::kWarn},   {LL::kInfo, SL::kInfo},   {LL::kDebug, SL::kDebug},
  };
  return m;
}

const std::map<LL, Structured>& LegacyToStructured() {
  static const std::map<LL, Structured> m = {
      {LL::kDebug, Structured::kDebug}, {LL::kTrace, Structured::kDebug},
      {LL::kInfo, Structured::kInfo},   {LL::kWarn, Structured::kWarn},
      {LL::kError, Structured::kError}, {LL::kPanic, Structured::kError},
      {LL::kFatal, Structured::kError},
  };
  return m;
}

const std::map<SL, Structured>& SinkToStructured() {
  static const std::map<SL, Structured> m = {
      {SL::kDebug, Structured::kDebug},  {SL::kInfo, Structured::kInfo},
      {SL::kWarn, Structured::kWarn},    {SL::kError, Structured::kError},
      {SL::kDPanic, Structured::kError}, {SL::kPanic, Structured::kError},
      {SL::kFatal, Structured::kError},  {SL::kInvalid, Structured::kError},
  };
  return m;
}

template <class K, class V>
V Lookup(const std::map<K, V>& m, K key, V missing) {
  auto it = m.find(key);
  return it == m.end() ? missing : it->second;
}

SL SinkLevelOfRecord(Structured level) {
  switch (level) {
    case Structured::kDebug:
      return SL::kDebug;
    case Structured::kInfo:
      return SL::kInfo;
    case Structured::kWarn:
      return SL::kWarn;
    case Structured::kError:
      return SL::kError;
  }
  return SL::kInfo;
}

// Forwards structured records to a sink logger.
class SinkHandler final : public slog::Handler {
 public:
  SinkHandler(sinklog::Logger sink, Structured min_level, bool add_source)
      : sink_(std::move(sink)), min_level_(min_level), add_source_(add_source) {}

  bool Enabled(Structured level) const override { return level >= min_level_; }

  errors::Status Handle(const slog::Record& record) override {
    if (!Enabled(record.level)) return {};
    std::vector<slog::Attr> fields;
    fields.reserve(record.attrs.size());
    for (const slog::Attr& a : record.attrs) {
      if (a.key.empty() || a.value.IsNull()) continue;
      fields.push_back(a);
    }
    sinklog::Entry entry{SinkLevelOfRecord(record.level), record.time, record.message, {}};
    if (add_source_ && record.source.line() != 0) {
      entry.caller =
          std::string(record.source.file_name()) + ":" + std::to_string(record.source.line());
    }
    sink_.Write(entry, fields);
    return {};
  }

 private:
  const sinklog::Logger sink_;
  const Structured min_level_;
  const bool add_source_;
};

}  // namespace

sinklog::Level SinkLevelFromLegacyLevel(legacylog::Level level) {
  return Lookup(LevelMap(), level, SL::kInfo);
}

slog::Level StructuredLevelFromSinkLevel(sinklog::Level level) {
  return Lookup(SinkToStructured(), level, Structured::kDebug);
}

slog::Level StructuredLevelFromLegacyLevel(legacylog::Level level) {
  return Lookup(LegacyToStructured(), level, Structured::kDebug);
}

sinklog::AtomicLevel SinkAtomicLevel() {
  static const sinklog::AtomicLevel level(SL::kDebug);
  return level;
}

void SetLevel(legacylog::Level level) {
  SinkAtomicLevel().Set(SinkLevelFromLegacyLevel(level));
  legacylog::Standard().SetLevel(level);
  slog::SetLogLoggerLevel(StructuredLevelFromLegacyLevel(level));
}

slog::Logger NewStructuredLoggerFromSink(const sinklog::Logger& sink, bool add_source) {
  return slog::Logger(std::make_shared<SinkHandler>(
      sink, StructuredLevelFromSinkLevel(sink.GetLevel()), add_source));
}

void SetDefaultStructuredLogger(const sinklog::Logger& sink, bool add_source) {
  slog::SetDefault(NewStructuredLoggerFromSink(sink, add_source));
}

errors::Status StructuredLogHook::Fire(const legacylog::Entry& entry) {
  const SL level = SinkLevelFromLegacyLevel(entry.level);
  if (!Log.Enabled(level)) return {};
  Log.Write(sinklog::Entry{level, slog::Clock::now(), entry.message, {}}, entry.data);
  return {};
}

std::shared_ptr<StructuredLogHook> NewLegacyLogBridgeHook(std::vector<legacylog::Level> levels,
                                                          sinklog::Logger log) {
  return std::make_shared<StructuredLogHook>(std::move(levels), std::move(log));
}

}  // namespace loghooks
