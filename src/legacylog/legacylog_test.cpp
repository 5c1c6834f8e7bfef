#include "legacylog/legacylog.h"

#include <gtest/gtest.h>

namespace legacylog {
namespace {

class RecordingHook : public Hook {
 public:
  explicit RecordingHook(std::vector<Level> levels) : levels_(std::move(levels)) {}
  std::vector<Level> Levels() const override { return levels_; }
  errors::Status Fire(const Entry& e) override {
    // Hooks may ask the entry's logger for its formatter while firing.
    auto text = e.logger->GetFormatter()->Format(e);
    if (text) formatted.push_back(*text);
    return {};
  }
  std::vector<std::string> formatted;

 private:
  std::vector<Level> levels_;
};

TEST(LegacyLoggerTest, FiresHooksOfTheLevelAndWritesEnabledEntries) {
  Logger logger;
  std::string written;
  logger.SetOutput([&](std::string_view s) { written += s; });
  auto warn_only = std::make_shared<RecordingHook>(std::vector<Level>{Level::kWarn});
  logger.AddHook(warn_only);
  logger.SetLevel(Level::kWarn);

  logger.Log(Level::kInfo, "below the level");
  logger.Log(Level::kError, "an error");
  logger.Log(Level::kWarn, "careful", {slog::String("user", "ann")});

  EXPECT_EQ(warn_only->formatted.size(), 1u);
  EXPECT_NE(warn_only->formatted[0].find("level=warning msg=careful user=ann\n"),
            std::string::npos);
  EXPECT_EQ(written.find("below the level"), std::string::npos);
  EXPECT_NE(written.find("level=error msg=\"an error\""), std::string::npos);
  EXPECT_TRUE(logger.IsLevelEnabled(Level::kPanic));
  EXPECT_FALSE(logger.IsLevelEnabled(Level::kTrace));
}

// The hooks (the log files) and the output both get the entry with the
// user part of every URL in its message and fields masked.
TEST(LegacyLoggerTest, MasksURLUserPartsBeforeHooksAndOutput) {
  Logger logger;
  std::string written;
  logger.SetOutput([&](std::string_view s) { written += s; });
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::kError});
  logger.AddHook(hook);
  logger.Log(Level::kError, "invalid proxy address \"http://alice:S3CRET@proxy.corp:3128\"",
             {slog::String("proxy", "T0KEN@proxy:3128"),
              slog::Strings("args", {"vdk", "--url=https://T0KEN@host/"})});
  ASSERT_EQ(hook->formatted.size(), 1u);
  for (const std::string& text : {hook->formatted[0], written}) {
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("T0KEN"), std::string::npos) << text;
    EXPECT_NE(text.find("http://xxxxx:xxxxx@proxy.corp:3128"), std::string::npos) << text;
    EXPECT_NE(text.find("proxy=xxxxx@proxy:3128"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace legacylog
