#include "local/state/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "appdir/appdir.h"
#include "safefile/safefile.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace local::state {
namespace {

using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdir::Appdir set;
    set.Data = data_.string();
    appdir::SetCurrent(set);
    std::filesystem::create_directories(data_);
  }

  // Whether an event arrives within a short while. Only used to show that
  // nothing arrives: an event that does arrive is normally there at once.
  static bool EventWithin(conc::Chan<Event>& ch, std::chrono::milliseconds bound) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), bound);
    auto r = ch.Recv(c);
    cancel();
    return r.has_value();
  }

  vdktest::TempDir tmp_;
  std::filesystem::path data_ = tmp_.Path() / "Data";
};

TEST_F(WatchTest, EverySaveFiresOnceEvenWithoutChange) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto w = Watcher(c);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto events = *(*w)->Events();

  auto st = LoadState("");
  ASSERT_TRUE(st.has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(st->Save());
    ASSERT_TRUE(events->Recv(c).has_value()) << "save " << i;
  }
  EXPECT_FALSE(EventWithin(*events, 200ms));
  cancel();
}

TEST_F(WatchTest, OnlyANewEntryOfTheStateFileCounts) {
  const auto path = data_ / "state.json";
  vdktest::WriteFile(path, R"({"version":"v1"})");
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto w = Watcher(c);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto events = *(*w)->Events();

  {  // rewritten in place
    std::ofstream f(path, std::ios::trunc);
    f << "{\"version\":\"v1\"}";
  }
  ::chmod(path.c_str(), 0644);                                    // mode change
  vdktest::WriteFile(data_ / "other.json", "{}");                 // another name
  ASSERT_TRUE(safefile::WriteFile((data_ / "x").string(), "y"));  // another name, renamed
  std::filesystem::remove(path);                                  // removal
  EXPECT_FALSE(EventWithin(*events, 300ms));

  // Created where there was none.
  vdktest::WriteFile(path, "{}");
  EXPECT_TRUE(events->Recv(c).has_value());
  cancel();
}

TEST_F(WatchTest, MissingDataDirectoryFailsToWatch) {
  std::filesystem::remove_all(data_);
  auto w = Watcher(ctx::Background());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "inotify_add_watch " + data_.string() + ": no such file or directory");
}

TEST_F(WatchTest, BadStateFileFailsToWatch) {
  vdktest::WriteFile(data_ / "state.json", R"({"version":"v2"})");
  auto w = Watcher(ctx::Background());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "state.json: invalid version: 'v2' in " +
                                     (data_ / "state.json").string() + ": " +
                                     std::string(kUnreadableStateAdvice));
}

TEST_F(WatchTest, CancellingWhileAnEventWaitsClosesTheQueue) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto w = Watcher(c);
  ASSERT_TRUE(w.has_value());
  auto events = *(*w)->Events();
  auto st = LoadState("");
  ASSERT_TRUE(st->Save());
  ASSERT_TRUE(st->Save());
  // Take one, leave the next waiting for the reader, then cancel.
  ASSERT_TRUE(events->Recv(c).has_value());
  cancel();
  // Whatever was parked is dropped and the queue ends closed.
  for (;;) {
    auto r = events->Recv(ctx::Background());
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), conc::ErrClosed()));
      break;
    }
  }
}

TEST_F(WatchTest, DestroyingTheWatchEndsItsThread) {
  auto w = Watcher(ctx::Background());
  ASSERT_TRUE(w.has_value());
  auto events = *(*w)->Events();
  w->reset();  // must not hang on a context that never ends
  EXPECT_TRUE(events->Closed());
}

}  // namespace
}  // namespace local::state
