#include "sinklog/sinklog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "errors/syserr.h"
#include "testing/testing.h"

namespace sinklog {
namespace {

// Keeps what is written, for checking lines.
class MemorySink : public Sink {
 public:
  errors::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text += data;
    return data.size();
  }
  errors::Status Sync() override { return {}; }
  errors::Status Close() override {
    closed = true;
    return {};
  }
  std::mutex mu;
  std::string text;
  bool closed = false;
};

TEST(SinkLoggerTest, WritesEnabledEntriesWithFieldsAndFollowsItsLevel) {
  auto out = std::make_shared<MemorySink>();
  AtomicLevel level(Level::kInfo);
  Logger logger = Logger(out, level).With({slog::String("component", "grpc")});
  logger.Log(Level::kDebug, "dropped");
  logger.Write(Entry{Level::kWarn, {}, "hello there", "a.cpp:7"},
               std::vector<slog::Attr>{slog::Int64("n", 3)});
  EXPECT_EQ(out->text, "level=warn msg=\"hello there\" caller=a.cpp:7 component=grpc n=3\n");

  level.Set(Level::kDebug);  // the logger shares the level
  EXPECT_TRUE(logger.Enabled(Level::kDebug));
  EXPECT_FALSE(Logger().Enabled(Level::kFatal));
}

// Every line, in either form and with the logger's own fields, leaves with
// the user part of each URL in its message and texts masked; keys, names
// and other values stay.
TEST(SinkLoggerTest, MasksURLUserPartsInEveryLine) {
  for (Encoder encoder : {&FormatEntry, &FormatConsoleEntry}) {
    auto out = std::make_shared<MemorySink>();
    Logger logger = Logger(out, AtomicLevel(Level::kDebug))
                        .WithEncoder(encoder)
                        .With({slog::String("proxy", "u:S3CRET@proxy:3128")});
    logger.Write(
        Entry{Level::kError, {}, "parse \"http://alice:50%off-S3CRET@proxy.corp:3128\"", ""},
        std::vector<slog::Attr>{
            slog::Strings("args", {"vdk", "http://a.example/,T0KEN@proxy.example:3128"}),
            slog::String("user", "ann@web01"), slog::Int64("pid", 42)});
    EXPECT_EQ(out->text.find("S3CRET"), std::string::npos) << out->text;
    EXPECT_EQ(out->text.find("T0KEN"), std::string::npos) << out->text;
    for (const char* kept : {"http://xxxxx:xxxxx@proxy.corp:3128", "xxxxx:xxxxx@proxy:3128",
                             "http://a.example/,xxxxx@proxy.example:3128", "ann@web01", "42"}) {
      EXPECT_NE(out->text.find(kept), std::string::npos) << kept << " in " << out->text;
    }
  }
}

TEST(SinkLoggerTest, ConsoleLinesHoldTimeLevelMessageAndJSONFields) {
  vdktest::ScopedTimeZone zone("CET-1");
  auto out = std::make_shared<MemorySink>();
  Logger logger = Logger(out, AtomicLevel(Level::kDebug)).WithEncoder(&FormatConsoleEntry);
  // 2024-03-05T13:07:09.123Z
  slog::TimePoint t{std::chrono::milliseconds(1709644029123)};
  logger.Write(
      Entry{Level::kInfo, t, "vdk command", ""},
      std::vector<slog::Attr>{slog::Strings("args", {"vdk", "a\"b"}), slog::Int64("pid", 42),
                              slog::String("e", ""), slog::Bool("ok", true), slog::Null("n")});
  logger.Write(Entry{Level::kDPanic, t, "bare", ""}, {});
  EXPECT_EQ(out->text,
            "2024-03-05T14:07:09.123+0100\tINFO\tvdk command\t"
            "{\"args\": [\"vdk\", \"a\\\"b\"], \"pid\": 42, \"e\": \"\", \"ok\": true, "
            "\"n\": null}\n"
            "2024-03-05T14:07:09.123+0100\tDPANIC\tbare\n");
}

TEST(SinkLoggerTest, LevelNamesCoverTheScale) {
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kDPanic), "dpanic");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
  EXPECT_EQ(LevelName(Level::kInvalid), "Level(6)");
}

TEST(OpenTest, OpensFilesAndRegisteredSchemesAndRefusesUnknownOnes) {
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "my log:1.log").string();  // a path, never a URL
  auto mem = std::make_shared<MemorySink>();
  std::string seen_query;
  ASSERT_TRUE(RegisterSink("sinklog-test",
                           [&](const urlparse::URL& u) -> errors::Result<std::shared_ptr<Sink>> {
                             seen_query = u.RawQuery;
                             return mem;
                           }));
  EXPECT_FALSE(RegisterSink("sinklog-test", nullptr));  // once per scheme
  EXPECT_FALSE(RegisterSink("file", nullptr));
  EXPECT_FALSE(RegisterSink("bad scheme", nullptr));

  auto both = Open({path, "sinklog-test:?a=1"});
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(seen_query, "a=1");
  Logger(*both, AtomicLevel(Level::kDebug)).Log(Level::kInfo, "to both");
  EXPECT_NE(vdktest::ReadFile(path).find("msg=\"to both\"\n"), std::string::npos);
  EXPECT_NE(mem->text.find("msg=\"to both\"\n"), std::string::npos);

  auto unknown = Open({"sinklog-test:", "nosuch:x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no sink found for scheme \"nosuch\"");
  EXPECT_TRUE(mem->closed);  // what was opened before the failure is closed again
  auto missing = OpenSink((dir.Path() / "no/such/dir/x.log").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace sinklog
