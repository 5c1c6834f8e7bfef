// The update service of this build: with the policy allowing, every method
// needs the release client it lacks and answers Internal (logged); with the
// policy refusing, the answers that need no client.
#include "local/helper/updater.h"

#include <gtest/gtest.h>

#include <chrono>

#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""ms;

TEST(UpdaterTest, WithoutAReleaseClientEveryMethodAnswersInternal) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger prev = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  updaterService u("1.118.1");
  EXPECT_EQ(u.RequiredCommonName(), "vardeko-gui");
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10'000ms);
  std::vector<errors::Error> errs;
  errs.push_back(u.Watch(c, nullptr).error());
  errs.push_back(u.LatestVersion(c).error());
  errs.push_back(u.Prepare(c, {}, nullptr).error());
  cancel();
  slog::SetDefault(prev);
  for (const auto& e : errs) {
    EXPECT_EQ(rpcstatus::CodeOf(e), rpcstatus::Code::kInternal);
    EXPECT_EQ(e.Message(), "rpc error: code = Internal desc = Internal Error");
  }
  int logged = 0;
  for (const auto& r : capture->Records())
    logged += r.message == "Helper: no release client installed";
  EXPECT_EQ(logged, 3);
}

TEST(UpdaterTest, APolicyThatRefusesNeedsNoClient) {
  updaterService u("1.118.1");
  u.autoUpdateEnabled = [] { return false; };
  auto latest = u.LatestVersion(ctx::Background());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), "1.118.1");
  EXPECT_FALSE(latest->should_upgrade());
  EXPECT_TRUE(latest->release_notes_html().empty());
  auto prepared = u.Prepare(ctx::Background(), {}, nullptr);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "automatic updates are disabled by administrator");
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  EXPECT_TRUE(u.Watch(c, nullptr)) << "waits for the call's end, then ends without error";
  EXPECT_TRUE(c.Done());
  cancel();
}

}  // namespace
}  // namespace local::helper
