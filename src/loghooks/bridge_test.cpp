#include "loghooks/bridge.h"

#include <gtest/gtest.h>

#include <mutex>

#include "slog/stdlog.h"

namespace loghooks {
namespace {

using LL = legacylog::Level;
using SL = sinklog::Level;
using Structured = slog::Level;

class MemorySink : public sinklog::WriteSyncer {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  errors::Status Sync() override { return {}; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(LevelMapTest, LevelsTranslateBetweenTheFrontEnds) {
  struct {
    LL legacy;
    SL sink;
    Structured structured;
  } legacy_cases[] = {
      {LL::kPanic, SL::kError, Structured::kError},
      {LL::kFatal, SL::kError, Structured::kError},
      {LL::kError, SL::kError, Structured::kError},
      {LL::kWarn, SL::kWarn, Structured::kWarn},
      {LL::kInfo, SL::kInfo, Structured::kInfo},
      {LL::kDebug, SL::kDebug, Structured::kDebug},
      {LL::kTrace, SL::kInfo, Structured::kDebug},  // trace has no sink entry
      {static_cast<LL>(7), SL::kInfo, Structured::kDebug},
  };
  for (const auto& c : legacy_cases) {
    EXPECT_EQ(SinkLevelFromLegacyLevel(c.legacy), c.sink) << static_cast<int>(c.legacy);
    EXPECT_EQ(StructuredLevelFromLegacyLevel(c.legacy), c.structured) << static_cast<int>(c.legacy);
  }
  struct {
    SL sink;
    Structured structured;
  } sink_cases[] = {
      {SL::kDebug, Structured::kDebug},   {SL::kInfo, Structured::kInfo},
      {SL::kWarn, Structured::kWarn},     {SL::kError, Structured::kError},
      {SL::kDPanic, Structured::kError},  {SL::kFatal, Structured::kError},
      {SL::kInvalid, Structured::kError}, {static_cast<SL>(7), Structured::kDebug},
  };
  for (const auto& c : sink_cases) {
    EXPECT_EQ(StructuredLevelFromSinkLevel(c.sink), c.structured) << static_cast<int>(c.sink);
  }
}

TEST(SetLevelTest, AppliesOneLegacyLevelToAllThreeFrontEnds) {
  EXPECT_EQ(SinkAtomicLevel().Get(), SL::kDebug);  // at start
  SetLevel(LL::kTrace);
  EXPECT_EQ(SinkAtomicLevel().Get(), SL::kInfo);
  EXPECT_EQ(legacylog::Standard().GetLevel(), LL::kTrace);
  EXPECT_EQ(slog::LogLoggerLevel(), Structured::kDebug);
  SetLevel(LL::kWarn);
  EXPECT_EQ(SinkAtomicLevel().Get(), SL::kWarn);
  EXPECT_EQ(legacylog::Standard().GetLevel(), LL::kWarn);
  EXPECT_EQ(slog::LogLoggerLevel(), Structured::kWarn);
  SetLevel(LL::kDebug);
  EXPECT_EQ(SinkAtomicLevel().Get(), SL::kDebug);
  EXPECT_EQ(legacylog::Standard().GetLevel(), LL::kDebug);
  EXPECT_EQ(slog::LogLoggerLevel(), Structured::kDebug);
}

TEST(StructuredLogHookTest, LegacyTraceEntryReachesTheSinkAtInfoWithItsFields) {
  auto out = std::make_shared<MemorySink>();
  sinklog::Logger sink(out, sinklog::AtomicLevel(SL::kDebug));
  legacylog::Logger legacy;
  legacy.SetLevel(LL::kTrace);
  legacy.SetFormatter(std::make_shared<NoopFormatter>());
  std::string legacy_output;
  legacy.SetOutput([&](std::string_view s) { legacy_output += s; });
  legacy.AddHook(NewLegacyLogBridgeHook(legacylog::AllLevels(), sink));

  legacy.Log(LL::kTrace, "who", {slog::String("user", "ann"), slog::Int64("id", 7)});
  const std::string text = out->Text();
  EXPECT_NE(text.find("level=info msg=who user=ann id=7\n"), std::string::npos) << text;
  EXPECT_EQ(legacy_output, "");  // the legacy logger itself prints nothing

  // An entry the sink does not accept is dropped without notice.
  sinklog::Logger strict(out, sinklog::AtomicLevel(SL::kError));
  StructuredLogHook hook(legacylog::AllLevels(), strict);
  legacylog::Entry entry{&legacy, {}, LL::kWarn, "quiet", {}};
  EXPECT_TRUE(hook.Fire(entry));
  EXPECT_EQ(out->Text(), text);
}

TEST(StructuredLoggerFromSinkTest, ForwardsRecordsDroppingNullAndKeylessAttributes) {
  auto out = std::make_shared<MemorySink>();
  sinklog::AtomicLevel level(SL::kInfo);
  slog::Logger logger = NewStructuredLoggerFromSink(sinklog::Logger(out, level), false)
                            .With(slog::String("t", "trace"));
  level.Set(SL::kDebug);  // the structured side keeps the level it started with
  logger.Debug("dropped");
  logger.Warn("kept", logfields::KeyError("failure", errors::Error()), slog::String("empty", ""),
              slog::Attr{"", slog::Value::OfString("keyless")});
  logger.Log(static_cast<Structured>(2), "between levels");
  const std::string text = out->Text();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("level=warn msg=kept t=trace empty=\"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=info msg=\"between levels\" t=trace\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("keyless"), std::string::npos);
  EXPECT_EQ(text.find("failure"), std::string::npos);
  EXPECT_EQ(text.find("caller="), std::string::npos);

  auto with_source = std::make_shared<MemorySink>();
  NewStructuredLoggerFromSink(sinklog::Logger(with_source, level), true).Info("where");
  EXPECT_NE(with_source->Text().find("caller=" __FILE__ ":"), std::string::npos);
}

TEST(StructuredLoggerFromSinkTest, DefaultLoggerCarriesBridgedLines) {
  auto out = std::make_shared<MemorySink>();
  const slog::Logger saved = slog::Default();
  SetDefaultStructuredLogger(sinklog::Logger(out, sinklog::AtomicLevel(SL::kDebug)), false);
  slog::PrintLine("a plain line");
  slog::SetDefault(saved);
  EXPECT_NE(out->Text().find("msg=\"a plain line\""), std::string::npos);
}

TEST(StructuredRPCLoggerTest, JoinsArgumentsAsTextAndKeepsVerboseLoggingOff) {
  using L = StructuredRPCLogger;
  EXPECT_EQ(L::JoinAsText("a", "b"), "ab");
  EXPECT_EQ(L::JoinAsText(1, 2), "1 2");
  EXPECT_EQ(L::JoinAsText("n=", 1, 2, "x", 3.5), "n=1 2x3.5");
  EXPECT_EQ(L::JoinAsText(), "");
  L rpc{slog::Logger()};
  for (int v : {0, 1, 2}) EXPECT_FALSE(rpc.V(v));
}

TEST(NoopFormatterTest, GivesNoBytes) {
  legacylog::Entry entry{nullptr, {}, LL::kError, "anything", {slog::String("k", "v")}};
  auto text = NoopFormatter().Format(entry);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace loghooks
