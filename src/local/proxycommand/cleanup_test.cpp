// The sweep of stale SSH files through the real stores on a temp data
// directory: the 14-day limit, the draw, and a bridge that ends first.
#include "local/proxycommand/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdir/appdir.h"
#include "testing/temp_dir.h"

namespace local::proxycommand {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Writes "<dir>/<name>.config" stamped to expire at t, as a run did a
// minute before t.
void WriteConfig(const fs::path& dir, const std::string& name, const timestamp::Time& t) {
  fs::create_directories(dir);
  auto header = pkistore::StampedHeader(t);
  ASSERT_TRUE(header) << header.error().Message();
  const fs::path p = dir / (name + ".config");
  std::ofstream(p) << *header << "Host x\n";
  const std::chrono::nanoseconds ago(timestamp::Now().UnixNano() - t.UnixNano());
  fs::last_write_time(p, fs::file_time_type::clock::now() - ago - std::chrono::minutes(1));
}

TEST(Cleanup, SweepsFilesExpiredBeyondFourteenDaysWhenDrawn) {
  vdktest::TempDir data;
  appdir::Appdir dirs;
  dirs.Data = data.Path().string();
  ctx::Context c = appdir::WithContext(ctx::Background(), dirs);
  timestamp::Time now = timestamp::Now();
  fs::path ssh = data.Path() / "ssh";
  struct Case {
    int draw;
    bool fifteen_gone;
  };
  for (auto tc : {Case{7, false}, Case{0, true}}) {
    SCOPED_TRACE(tc.draw);
    ASSERT_NO_FATAL_FAILURE(WriteConfig(ssh, "fifteen", now.Add(-hours(15 * 24))));
    ASSERT_NO_FATAL_FAILURE(WriteConfig(ssh, "thirteen", now.Add(-hours(13 * 24))));
    int draws = 0;
    CleanupOptions opts;
    opts.Intn = [&](int n) {
      EXPECT_EQ(n, 100);
      ++draws;
      return tc.draw;
    };
    opts.Now = [&] { return now; };
    CleanupCruft(c, std::chrono::milliseconds(1), opts);
    EXPECT_EQ(draws, 2);  // one per store
    EXPECT_EQ(fs::exists(ssh / "fifteen.config"), !tc.fifteen_gone);
    EXPECT_TRUE(fs::exists(ssh / "thirteen.config"));
  }
}

TEST(Cleanup, ABridgeThatEndsFirstNeverSweeps) {
  vdktest::TempDir data;
  appdir::Appdir dirs;
  dirs.Data = data.Path().string();
  auto [c, cancel] = ctx::WithCancel(appdir::WithContext(ctx::Background(), dirs));
  cancel();
  int draws = 0;
  CleanupOptions opts;
  opts.Intn = [&](int) {
    ++draws;
    return 0;
  };
  CleanupCruft(c, std::chrono::hours(1), opts);
  EXPECT_EQ(draws, 0);
}

}  // namespace
}  // namespace local::proxycommand
