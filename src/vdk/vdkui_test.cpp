#include "vdk/vdkui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "appdir/appdir.h"
#include "browser/browser.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "vdk/app.h"
#include "vdk/vdkui_test_support.h"

namespace vdk {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using local::state::TeamPtr;
using ::testing::HasSubstr;

TEST(SessionStateTest, WhicheverLoadsFirstDecidesTheHints) {
  CleanEnv env;
  vdktest::TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(WriteState(tmp.Path(), {Account(kA, "alpha"), Account(kB, "beta")}));

  WithSession(tmp.Path(), {"--team", "beta"}, [](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    auto st = ui.State();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*st)->Current()->ID, kB);
    auto again = ui.StateIgnoreOptions();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *st);
    EXPECT_EQ(*ui.CurrentTeamName(), "beta");
    EXPECT_EQ(*ui.CurrentTeamURL(), "https://beta.example.com");
  });
  WithSession(tmp.Path(), {"--team", "beta"}, [](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    ASSERT_TRUE(ui.StateIgnoreOptions());
    auto st = ui.State();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->Current()->ID, kA);  // loaded without the hint
    EXPECT_EQ(*ui.ListTeamNames(), (std::vector<std::string>{"alpha", "beta"}));
  });
}

TEST(SessionStateTest, AFailedLoadEndsTheCommandEveryTime) {
  CleanEnv env;
  struct Case {
    std::string file;  // empty: a valid state with "alpha"
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"version": "v9", "teams": null})", {}, "1:error: state.json: invalid version: 'v9' in "},
      {R"({"version": )", {}, "1:error: state: parse "},
      {"", {"--team", "gamma"}, "1:error: unable to find matching team for 'gamma'\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    vdktest::TempDir tmp;
    if (tc.file.empty()) {
      ASSERT_NO_FATAL_FAILURE(WriteState(tmp.Path(), {Account(kA, "alpha")}));
    } else {
      vdktest::WriteFile(tmp.Path() / "state.json", tc.file);
    }
    const std::string before = vdktest::ReadFile(tmp.Path() / "state.json");
    WithSession(tmp.Path(), tc.args, [&](const ctx::Context& c, cli::Context& cc) {
      vdkui ui(c, cc);
      for (int i = 0; i < 2; ++i) {
        auto st = i == 0 ? ui.State() : ui.StateIgnoreOptions();
        ASSERT_FALSE(st);
        EXPECT_THAT(ExitMessage(st.error()), HasSubstr(tc.want));
      }
      EXPECT_FALSE(ui.UseTeam("alpha"));
    });
    EXPECT_EQ(vdktest::ReadFile(tmp.Path() / "state.json"), before);
  }
}

TEST(SessionStateTest, NoAccountIsTheNotEnrolledError) {
  CleanEnv env;
  vdktest::TempDir tmp;
  WithSession(tmp.Path(), {}, [](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    auto name = ui.CurrentTeamName();
    ASSERT_FALSE(name);
    EXPECT_TRUE(errors::Is(name.error(), ErrNoEnrolledTeam()));
    auto locked = ui.withStateLock([](auto&, auto&, auto&) -> errors::Status { return {}; });
    ASSERT_FALSE(locked);
    EXPECT_TRUE(errors::Is(locked.error(), ErrNoEnrolledTeam()));
  });
}

TEST(SessionStateTest, WorkloadTokenModeUsesTheTeamFlagAndRefusesTheStateFile) {
  CleanEnv env;
  vdktest::TempDir tmp;
  vdktest::ScopedEnv token("HXV_TOKEN", "");  // present, even empty
  WithSession(tmp.Path(), {}, [](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    EXPECT_TRUE(ui.HXVTokenAuth);
    EXPECT_FALSE(ui.StateAvailable());
    auto st = ui.State();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "this feature is not available when using HXV token authentication");
    EXPECT_TRUE(ui.StateIgnoreOptions());
    auto name = ui.CurrentTeamName();
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().Message(), "no team specified, use --team or set VDK_TEAM");
  });
  {
    vdktest::ScopedEnv team("VDK_TEAM", "");
    WithSession(tmp.Path(), {}, [](const ctx::Context& c, cli::Context& cc) {
      vdkui ui(c, cc);
      auto name = ui.CurrentTeamName();
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().Message(), "team name is empty");
    });
  }
  vdktest::ScopedEnv addr("HXV_ADDR", "https://api.example.com/");
  WithSession(tmp.Path(), {"--team", "ops"}, [](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    EXPECT_EQ(*ui.CurrentTeamName(), "ops");
    EXPECT_EQ(*ui.CurrentTeamURL(), "https://api.example.com/v1");
  });
}

TEST(SessionStateTest, UseTeamSavesOnlyTheNewDefault) {
  CleanEnv env;
  vdktest::TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(WriteState(tmp.Path(), {Account(kA, "alpha"), Account(kB, "beta")}));
  WithSession(tmp.Path(), {}, [&](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    ASSERT_TRUE(ui.State());
    const std::string before = vdktest::ReadFile(tmp.Path() / "state.json");
    auto st = ui.UseTeam("gamma");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unable to find matching team for 'gamma'");
    EXPECT_EQ(vdktest::ReadFile(tmp.Path() / "state.json"), before);

    // Another process enrols gamma while this command runs.
    {
      auto other = local::state::LoadState(tmp.Path().string());
      ASSERT_TRUE(other->AddTeam(Account(kC, "gamma"), false));
      ASSERT_TRUE(other->Save());
    }
    ASSERT_TRUE(ui.UseTeam("BETA"));
    EXPECT_EQ((*ui.State())->DefaultTeamID, kB);
  });
  auto onDisk = local::state::LoadState(tmp.Path().string());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->DefaultTeamID, kB);
  ASSERT_EQ(onDisk->Teams.size(), 3u);
  EXPECT_EQ(onDisk->Teams[2]->Name, "gamma");
}

TEST(SessionOutputTest, OpenURLAlwaysSaysItWaitsAndShowsARefusedURL) {
  CleanEnv env;
  vdktest::TempDir tmp;
  vdktest::StubPath stubs;
  auto& opener = stubs.Add(browser::kOpenerProgram, vdktest::CannedStub());
  WithSession(tmp.Path(), {}, [&](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    ::testing::internal::CaptureStderr();
    ui.OpenURL("https://app.example.com/login/1", kPurposeAuthenticate);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Waiting on browser...\n");

    vdktest::ScopedEnv no_browser("VDK_NO_BROWSER", "1");
    ::testing::internal::CaptureStderr();
    ui.OpenURL("https://app.example.com/enroll/2", kPurposeCompleteEnrollment);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to open default browser: not launching browser as VDK_NO_BROWSER is set\n\n"
              "Please open this URL in your browser to complete enrollment:\n\n"
              "    https://app.example.com/enroll/2\n\n"
              "Waiting on browser...\n");
  });
  EXPECT_EQ(opener.WaitForCalls(1),
            (std::vector<std::vector<std::string>>{
                {std::string(browser::kOpenerProgram), "https://app.example.com/login/1"}}));
}

TEST(SessionOutputTest, OnlyTheSavingStagePrints) {
  CleanEnv env;
  vdktest::TempDir tmp;
  WithSession(tmp.Path(), {}, [](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    using local::enroll::AddAccountStatus;
    ::testing::internal::CaptureStderr();
    for (int s = 0; s <= 4; ++s) ui.AddAccountUpdateState(static_cast<AddAccountStatus>(s));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Browser enrollment completed successfully.\n");
  });
  EXPECT_EQ(static_cast<int>(local::enroll::AddAccountStatus::AA_COMPLETED), 4);
  auto e = vdkui::ErrorAndExit(errors::New("boom"));
  EXPECT_EQ(ExitMessage(e), "1:error: boom\n");
}

TEST(SessionOutputTest, TheCandidateListingShowsEachServerQuoted) {
  CleanEnv env;
  vdktest::TempDir tmp;
  const auto now = *timestamp::Parse("2030-01-01T12:00:00Z");
  client::sdk::Server plain;
  plain.Hostname = "web-1";
  plain.ID = "s1";
  plain.ProjectName = "prod";
  plain.LastSeen = now.Add(-90s);
  client::sdk::Server fancy;
  fancy.Hostname = "w\u00e9b\t\"2\"";
  fancy.ID = "s2";
  fancy.AltNames = std::vector<std::string>{"a.example.com", "b"};
  fancy.ProjectName = "";
  fancy.LastSeen = now.Add(-2h - 5min - 20s);
  WithSession(tmp.Path(), {}, [&](const ctx::Context& c, cli::Context& cc) {
    vdkui ui(c, cc);
    ui.hooks.now = [now] { return now; };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ui.MultipleServersFound({plain, fancy});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Multiple servers found:\nReference servers by ID or a more specific name\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\tName: \t\"web-1\"\n"
              "\t\tId: \t\t\"s1\"\n"
              "\t\tProject: \t\"prod\"\n"
              "\t\tLastSeen: \t2m0s ago\n"
              "\n"
              "\tName: \t\"w\\u00e9b\\t\\\"2\\\"\"\n"
              "\t\tId: \t\t\"s2\"\n"
              "\t\tAlt Names:      \"a.example.com, b\"\n"
              "\t\tProject: \t\"\"\n"
              "\t\tLastSeen: \t2h5m0s ago\n"
              "\n");
  });
}

}  // namespace
}  // namespace vdk
