// How the proxy and viewer tasks end each other and combine their results.
// The real proxy and viewer programs are driven end to end through the rdpkit
// harness; here both sides are scripted.
#include "local/rdpto/run_viewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "conc/event.h"
#include "slog/capture.h"
#include "testing/scoped_env.h"

namespace local::rdpto {
namespace {

using std::chrono::milliseconds;

constexpr char kSwallowed[] = "Viewer seems to have completed normally, swallowing error!";

struct ScriptedViewer final : Viewer {
  errors::Status LocateClient(const vdk::config::Config&) override { return {}; }
  errors::Status Setup(ViewerSetup& s) override {
    got = &s;
    return setup_result;
  }
  errors::Result<bool> Run(const ctx::Context& c) override {
    ++runs;
    return run(c);
  }

  errors::Status setup_result;
  std::function<errors::Result<bool>(const ctx::Context&)> run;
  ViewerSetup* got = nullptr;
  std::atomic<int> runs{0};
};

// Waits for the context like a viewer process killed by it.
errors::Result<bool> KilledWhenCancelled(const ctx::Context& c) {
  (void)ctx::Sleep(c, std::chrono::hours(1));
  return errors::Fail(errors::New("signal: killed"));
}

// A proxy whose wait is cut short by the context, as ServeOnce's is.
errors::Status ServeUntilCancelled(const ctx::Context& c) {
  (void)ctx::Sleep(c, std::chrono::hours(1));
  return errors::Fail(c.Err());
}

class RunViewerTest : public ::testing::Test {
 protected:
  errors::Status RunIt(const ServeFunc& serve,
                       const std::optional<client::sdk::SignedRDPFile>& file = std::nullopt) {
    setup_.dest = "db-1";
    return setupAndRunViewer(slog::Logger(logs_), ctx::Background(), serve, viewer_, setup_, file);
  }
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& r : logs_->Records()) n += r.message == message;
    return n;
  }

  vdktest::ScopedEnv viewer_on_{std::string(kNoViewerEnv), std::nullopt};
  std::shared_ptr<slog::CaptureHandler> logs_ = std::make_shared<slog::CaptureHandler>();
  ScriptedViewer viewer_;
  ViewerSetup setup_;
};

TEST_F(RunViewerTest, AViewerFailingAtOnceEndsTheProxyWaitAndGivesItsOwnErrorAlone) {
  const errors::Error exit2 = errors::New("exit status 2");
  viewer_.run = [&](const ctx::Context&) -> errors::Result<bool> { return errors::Fail(exit2); };
  auto st = RunIt(ServeUntilCancelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), exit2);  // as it is, not wrapped
  EXPECT_EQ(Count(kSwallowed), 1);
}

TEST_F(RunViewerTest, AProxyGivingUpStopsTheViewerAndGivesItsErrorAlone) {
  const errors::Error timeout = errors::New("Timed out waiting for proxy conn");
  viewer_.run = KilledWhenCancelled;
  auto st = RunIt([&](const ctx::Context&) -> errors::Status { return errors::Fail(timeout); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), timeout);
  EXPECT_EQ(Count(kSwallowed), 1);
}

TEST_F(RunViewerTest, TwoFailuresAreJoinedInArrivalOrderKeepingBoth) {
  const errors::Error first = errors::New("exit status 7");
  const errors::Error second = errors::New("proxy relay failed");
  conc::Event viewer_done;
  viewer_.run = [&](const ctx::Context&) -> errors::Result<bool> {
    viewer_done.Fire();
    return errors::Fail(first);
  };
  auto st = RunIt([&](const ctx::Context&) -> errors::Status {
    (void)viewer_done.Wait(ctx::Background());
    std::this_thread::sleep_for(milliseconds(50));  // the viewer's result is taken first
    return errors::Fail(second);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 7; proxy relay failed");
  EXPECT_TRUE(errors::Is(st.error(), first));
  EXPECT_TRUE(errors::Is(st.error(), second));
}

TEST_F(RunViewerTest, ADetachedViewerLeavesTheProxyToServeItsConnection) {
  viewer_.run = [](const ctx::Context&) -> errors::Result<bool> { return true; };
  std::atomic<bool> cancelled_early{false};
  auto st = RunIt([&](const ctx::Context& c) -> errors::Status {
    std::this_thread::sleep_for(milliseconds(100));
    cancelled_early = static_cast<bool>(c.Err());
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(cancelled_early);
  EXPECT_EQ(Count(kSwallowed), 0);
}

TEST_F(RunViewerTest, AViewerEndingNormallyStopsAWaitingProxy) {
  viewer_.run = [](const ctx::Context&) -> errors::Result<bool> { return false; };
  auto st = RunIt(ServeUntilCancelled);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Count(kSwallowed), 1);
}

TEST_F(RunViewerTest, AViewerExitingAfterItsSessionEndedGivesItsOwnStatus) {
  // The viewer's connection ends first (it closes it on its way out), then
  // the viewer exits failing: that failure is the session's.
  const errors::Error exit3 = errors::New("exit status 3");
  conc::Event relayed;
  viewer_.run = [&](const ctx::Context& c) -> errors::Result<bool> {
    (void)relayed.Wait(ctx::Background());
    if (!ctx::Sleep(c, milliseconds(100))) return errors::Fail(errors::New("signal: killed"));
    return errors::Fail(exit3);
  };
  auto st = RunIt([&](const ctx::Context&) -> errors::Status {
    relayed.Fire();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), exit3);
  EXPECT_EQ(Count(kSwallowed), 0);
}

TEST_F(RunViewerTest, AViewerLeftRunningAfterItsSessionIsStoppedAfterAGrace) {
  viewer_.run = KilledWhenCancelled;
  const auto start = std::chrono::steady_clock::now();
  auto st = RunIt([](const ctx::Context&) -> errors::Status { return {}; });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Count(kSwallowed), 1);
}

TEST_F(RunViewerTest, TheDebuggingSwitchEvenEmptyStartsNoViewer) {
  vdktest::ScopedEnv no_viewer(std::string(kNoViewerEnv), "");
  viewer_.run = KilledWhenCancelled;
  bool served = false;
  auto st = RunIt([&](const ctx::Context&) -> errors::Status {
    served = true;
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(served);
  EXPECT_EQ(viewer_.runs, 0);
}

TEST_F(RunViewerTest, ARefusedSetupIsLoggedAndStartsNothing) {
  viewer_.setup_result = errors::Fail(errors::New("no"));
  bool served = false;
  auto st = RunIt([&](const ctx::Context&) -> errors::Status {
    served = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no");
  EXPECT_FALSE(served);
  EXPECT_EQ(viewer_.runs, 0);
  auto records = logs_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Failed to setup RDP Viewer");
  EXPECT_EQ(records[0].Find("target")->value.AsString(), "db-1");
}

TEST_F(RunViewerTest, TheSignedRDPFileIsAttachedWhenItHasBytes) {
  viewer_.run = [](const ctx::Context&) -> errors::Result<bool> { return true; };
  const auto ok = [](const ctx::Context&) -> errors::Status { return {}; };
  struct Case {
    const char* name;
    std::optional<client::sdk::SignedRDPFile> file;
    std::optional<std::string> attached;
    const char* logged;  // null: nothing about the file
  };
  const Case cases[] = {
      {"no record", std::nullopt, std::nullopt, nullptr},
      {"bytes", client::sdk::SignedRDPFile{"\x01rdp", std::nullopt}, "\x01rdp",
       "using signed .rdp file"},
      {"only an error", client::sdk::SignedRDPFile{"", "signing failed"}, std::nullopt,
       "failed to sign the .rdp file, using an unsigned .rdp file"},
      {"neither", client::sdk::SignedRDPFile{}, std::nullopt,
       "failed to sign the .rdp file, using an unsigned .rdp file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs_->Clear();
    ASSERT_TRUE(RunIt(ok, tc.file));
    ASSERT_EQ(viewer_.got, &setup_);
    EXPECT_EQ(setup_.signedRDPFile, tc.attached);
    auto records = logs_->Records();
    if (tc.logged == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, tc.logged);
    if (tc.file->SignedBytes.empty()) {
      EXPECT_EQ(records[0].level, slog::Level::kWarn);
      EXPECT_EQ(records[0].Find("error")->value.AsString(), tc.file->Error.value_or(""));
    }
  }
}

}  // namespace
}  // namespace local::rdpto
