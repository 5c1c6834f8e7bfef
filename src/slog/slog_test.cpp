#include "slog/slog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "slog/capture.h"

namespace slog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Fixture {
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  Logger logger{capture};
};

TEST(LoggerTest, RecordCarriesLevelMessageAndAttrsInOrder) {
  Fixture f;
  f.logger.Warn("disk low", String("path", "/tmp"), Int64("free", 12));
  auto records = f.capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "disk low");
  EXPECT_THAT(records[0].attrs, ElementsAre(String("path", "/tmp"), Int64("free", 12)));
  EXPECT_NE(records[0].time, TimePoint());
}

TEST(LoggerTest, EmptyAttributeIsLeftOutButNullValueWithKeyStays) {
  Fixture f;
  f.logger.Info("m", Attr{}, Null("reason"), String("a", "b"), Attr{});
  auto records = f.capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].attrs, ElementsAre(Null("reason"), String("a", "b")));
}

TEST(LoggerTest, AcceptsRangesOfAttributesBesideSingleOnes) {
  Fixture f;
  std::vector<Attr> extra = {String("x", "1"), Attr{}, String("y", "2")};
  f.logger.Error("m", Bool("first", true), extra);
  EXPECT_THAT(f.capture->Records()[0].attrs,
              ElementsAre(Bool("first", true), String("x", "1"), String("y", "2")));
}

TEST(LoggerTest, HandlerBelowItsLevelReceivesNothing) {
  auto capture = std::make_shared<CaptureHandler>(Level::kWarn);
  Logger logger(capture);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Log(static_cast<Level>(6), "between");
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "w");
  EXPECT_EQ(records[1].level, static_cast<Level>(6));
}

TEST(LoggerTest, WithAddsPresetAttrsBeforeEachRecordsOwnAndLeavesTheParentAlone) {
  Fixture f;
  Logger child = f.logger.With(String("component", "grpc"));
  Logger grandchild = child.With(Int64("conn", 7), Attr{});
  grandchild.Info("hello", String("k", "v"));
  child.Info("plain");
  f.logger.Info("root");
  auto records = f.capture->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[0].attrs,
              ElementsAre(String("component", "grpc"), Int64("conn", 7), String("k", "v")));
  EXPECT_THAT(records[1].attrs, ElementsAre(String("component", "grpc")));
  EXPECT_THAT(records[2].attrs, IsEmpty());
}

TEST(LoggerTest, RecordRemembersTheLineOfTheLogCall) {
  Fixture f;
  const int line = __LINE__ + 1;
  f.logger.Info("where");
  auto records = f.capture->Records();
  EXPECT_EQ(records[0].source.line(), static_cast<uint_least32_t>(line));
  EXPECT_THAT(records[0].source.file_name(), ::testing::EndsWith("slog_test.cpp"));
}

TEST(LoggerTest, LoggerWithoutHandlerDiscards) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("dropped");  // must not crash
  Logger null_handler(nullptr);
  EXPECT_FALSE(null_handler.Enabled(Level::kError));
}

TEST(DefaultLoggerTest, DiscardsUntilSetThenLogsThroughTheGivenLogger) {
  EXPECT_FALSE(Default().Enabled(Level::kError));
  Fixture f;
  SetDefault(f.logger);
  Default().Info("via default");
  SetDefault(Logger());
  Default().Info("after reset");
  auto records = f.capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "via default");
}

TEST(LoggerTest, ManyThreadsLoggingLoseNoRecord) {
  Fixture f;
  constexpr int kThreads = 8, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger l = f.logger.With(Int64("thread", t));
        for (int i = 0; i < kEach; ++i) {
          l.Info("tick", Int64("i", i));
          if (i % 50 == 0) SetDefault(l);
          Default().Debug("d");
        }
      });
    }
  }
  SetDefault(Logger());
  int ticks = 0;
  for (const Record& r : f.capture->Records()) {
    if (r.message == "tick") {
      ++ticks;
      EXPECT_EQ(r.attrs.size(), 2u);
    }
  }
  EXPECT_EQ(ticks, kThreads * kEach);
}

TEST(CaptureHandlerTest, WaitForSeesRecordsLoggedOnAnotherThread) {
  Fixture f;
  std::jthread writer([&] { f.logger.Info("from thread"); });
  EXPECT_TRUE(
      f.capture->WaitFor([](const auto& rs) { return !rs.empty(); }, std::chrono::seconds(30)));
}

TEST(LevelTest, NamesAndInBetweenLevels) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{-4, "DEBUG"},   {0, "INFO"},   {4, "WARN"},     {8, "ERROR"},
               {-5, "DEBUG-1"}, {2, "INFO+2"}, {-2, "DEBUG+2"}, {12, "ERROR+4"}};
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.name) << c.level;
  }
}

struct Named {
  std::string String() const { return "named"; }
};

TEST(ValueTest, TextFormsOfEveryKind) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "<nil>"},
      {Value::OfString("a b"), "a b"},
      {Value::OfInt64(-3), "-3"},
      {Value::OfUint64(18446744073709551615u), "18446744073709551615"},
      {Value::OfFloat64(1.5), "1.5"},
      {Value::OfBool(true), "true"},
      {Value::OfStrings({"a", "b c"}), "[a b c]"},
      {Value::OfStrings({}), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.String(), c.text);
}

TEST(ValueTest, AccessorOfAnotherKindGivesZero) {
  Value v = Value::OfInt64(5);
  EXPECT_EQ(v.AsInt64(), 5);
  EXPECT_EQ(v.AsString(), "");
  EXPECT_EQ(v.AsUint64(), 0u);
  EXPECT_TRUE(v.AsStrings().empty());
}

TEST(ValueTest, AnyPicksTheKindThatFits) {
  using namespace std::chrono_literals;
  const std::string s = "text";
  const std::string* none = nullptr;
  std::optional<int> absent;
  const TimePoint t = Clock::now();
  EXPECT_EQ(Any("k", 3), Int64("k", 3));
  EXPECT_EQ(Any("k", 3u), Uint64("k", 3));
  EXPECT_EQ(Any("k", true), Bool("k", true));
  EXPECT_EQ(Any("k", 0.25), Float64("k", 0.25));
  EXPECT_EQ(Any("k", "lit"), String("k", "lit"));
  EXPECT_EQ(Any("k", &s), String("k", "text"));
  EXPECT_EQ(Any("k", none), Null("k"));
  EXPECT_EQ(Any("k", absent), Null("k"));
  EXPECT_EQ(Any("k", std::optional<int>(2)), Int64("k", 2));
  EXPECT_EQ(Any("k", 2s), Duration("k", 2s));
  EXPECT_EQ(Any("k", t), Time("k", t));
  EXPECT_EQ(Any("k", std::vector<std::string>{"a"}), Strings("k", {"a"}));
  EXPECT_EQ(Any("k", Named{}), String("k", "named"));
  EXPECT_EQ(Any("k", errors::New("boom")), String("k", "boom"));
}

}  // namespace
}  // namespace slog
