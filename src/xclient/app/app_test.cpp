#include "xclient/app/app.h"

#include <gtest/gtest.h>

#include "slog/capture.h"
#include "testing/stub_executable.h"

namespace {

TEST(AppTest, TheStandInNeverFindsTheAppRunning) {
  auto r = xclient::app::IsRunning();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(AppTest, LaunchRunsOpenWithTheBundlePath) {
  vdktest::StubPath stubs;
  auto& open = stubs.Add("open", vdktest::CannedStub());
  ASSERT_TRUE(xclient::app::Launch());
  EXPECT_EQ(open.Calls(),
            (std::vector<std::vector<std::string>>{{"open", "-a", "/Applications/Vardeko.app"}}));
}

TEST(AppTest, AFailedLaunchIsLoggedWithTheCommandAndItsOutput) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  vdktest::StubPath stubs;
  stubs.Add("open", vdktest::CannedStub()
                        .WithStderr("Unable to find application named 'Vardeko'\n")
                        .WithExitCode(1));
  auto st = xclient::app::Launch();
  slog::SetDefault(saved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1");
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, xclient::app::kLaunchFailed);
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].value.AsStrings(),
            (std::vector<std::string>{"open", "-a", "/Applications/Vardeko.app"}));
  EXPECT_EQ(records[0].attrs[1].value.AsString(), "Unable to find application named 'Vardeko'\n");
}

}  // namespace
