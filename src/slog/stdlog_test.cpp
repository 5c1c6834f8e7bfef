#include "slog/stdlog.h"

#include <gtest/gtest.h>

#include "slog/capture.h"

namespace slog {
namespace {

TEST(StdLogTest, LinesGoThroughTheDefaultLoggerAtTheChosenLevel) {
  auto capture = std::make_shared<CaptureHandler>();
  const Logger saved = Default();
  SetDefault(Logger(capture));
  const Level saved_level = LogLoggerLevel();

  PrintLine("plain line\n");
  SetLogLoggerLevel(Level::kDebug);
  PrintLine("at debug");

  SetLogLoggerLevel(saved_level);
  SetDefault(saved);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "plain line");
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[1].level, Level::kDebug);
}

}  // namespace
}  // namespace slog
