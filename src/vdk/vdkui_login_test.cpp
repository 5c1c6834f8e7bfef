#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/browser.h"
#include "client/sdk/tokens.h"
#include "keyring/keyring.h"
#include "process/process.h"
#include "rpcstatus/rpcstatus.h"
#include "testing/file_modes.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "vdk/app.h"
#include "vdk/vdkui.h"
#include "vdk/vdkui_login_fixture.h"
#include "vdk/vdkui_test_support.h"

namespace vdk {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ::testing::HasSubstr;

constexpr std::string_view kChildEnv = "VDK_TEST_LOGIN_CHILD_DIR";

TEST(DeviceClientTest, AnUnsetRefreshTimeRefreshesAtOnceAndSavesADayAhead) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup({}, "client-old", Now().Add(1h)));
  f.Run([&](vdkui& ui) {
    auto first = ui.DeviceClient();
    ASSERT_TRUE(first) << first.error().Message();
    auto again = ui.DeviceClient();
    ASSERT_TRUE(again);
  });
  EXPECT_EQ(f.service.refreshes, 1);
  EXPECT_EQ(f.service.RefreshBodies(), std::vector<std::string>{std::string(kFacts)});
  EXPECT_EQ(f.service.Authorizations(), std::vector<std::string>{"Bearer device-0"});
  auto a = f.OnDisk(kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->RawToken, "device-1");
  EXPECT_EQ(a->TokenRefreshAfter, Now().Add(24h));
  EXPECT_EQ(a->RawClientToken, "client-old");  // untouched

  // The next command, within the day, does not refresh.
  f.Run([&](vdkui& ui) { ASSERT_TRUE(ui.DeviceClient()); });
  EXPECT_EQ(f.service.refreshes, 1);
}

// Another process refreshed after this command loaded its state: its token
// is taken over and not rotated again.
TEST(DeviceClientTest, ARefreshByAnotherProcessIsTakenOver) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup({}, "client-old", Now().Add(1h)));
  f.Run([&](vdkui& ui) {
    ASSERT_TRUE(ui.State());
    auto other = local::state::UpdateStateFile(ctx::Background(),
                                               [](local::state::State& st) -> errors::Status {
                                                 auto a = st.FindTeamStateByID(kA);
                                                 a->RawToken = "device-other";
                                                 a->TokenRefreshAfter = Now().Add(20h);
                                                 return {};
                                               },
                                               {.dir = f.tmp.Path().string()});
    ASSERT_TRUE(other);
    auto c = ui.DeviceClient();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*ui.State())->Current()->RawToken, "device-other");
    // The kept client authenticates with the token taken over.
    auto facts = (*c)->RefreshClientToken(ctx::Background(), {client::sdk::RawJSON{"{}"}});
    ASSERT_TRUE(facts) << facts.error().Message();
  });
  EXPECT_EQ(f.service.Authorizations(), std::vector<std::string>{"Bearer device-other"});
  EXPECT_EQ(f.OnDisk(kA)->TokenRefreshAfter, Now().Add(20h));
}

TEST(LoginTest, AMissingTokenRunsOneBrowserLoginAndSavesIt) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
  EXPECT_EQ(f.ClientStderr(), "Waiting on browser...\nBrowser step completed successfully.\n");
  EXPECT_EQ(f.service.logins, 1);
  EXPECT_EQ(f.service.tokens, 1);
  auto a = f.OnDisk(kA);
  EXPECT_EQ(a->RawClientToken, "client-L1");
  EXPECT_EQ(a->ClientTokenExpires, *timestamp::Parse("2031-01-01T00:00:00Z"));
  EXPECT_EQ(a->User, "ann");
  EXPECT_EQ(a->RawToken, "device-0");  // the user was bound before: no refresh
  EXPECT_EQ(f.opener.WaitForCalls(1),
            (std::vector<std::vector<std::string>>{
                {std::string(browser::kOpenerProgram),
                 f.service.URL().substr(0, f.service.URL().size() - 3) + "/login/L1"}}));
}

TEST(LoginTest, WithoutABrowserTheURLIsPrintedToAuthenticate) {
  LoginFixture f;
  // Expired a second ago.
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h), "client-old", Now().Add(-1s)));
  vdktest::ScopedEnv no_browser("VDK_NO_BROWSER", "true");
  const std::string err = f.ClientStderr();
  EXPECT_THAT(err,
              HasSubstr("Please open this URL in your browser to authenticate:\n\n    https://"));
  EXPECT_THAT(err, HasSubstr("/login/L1\n\nWaiting on browser...\n"));
  EXPECT_EQ(f.service.logins, 1);
  EXPECT_TRUE(f.opener.Calls().empty());
}

TEST(LoginTest, ALoginPageOnAnotherHostIsNeverOpened) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
  f.service.foreign_page = true;
  const std::string before = vdktest::ReadFile(f.tmp.Path() / "state.json");
  f.Run([&](vdkui& ui) {
    auto c = ui.Client();
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(),
                HasSubstr("the complete login URL (https://evil.example.com) does not match the "
                          "client URL (https://127.0.0.1:"));
  });
  EXPECT_EQ(f.service.polls, 0);
  EXPECT_TRUE(f.opener.Calls().empty());
  EXPECT_EQ(vdktest::ReadFile(f.tmp.Path() / "state.json"), before);
}

// A rotated device token or a completed sign-in that cannot be stored is
// lost: neither is asked for while the Data directory takes no new file
// (the lock file left by an earlier command still opens).
TEST(LoginTest, AnUnwritableDataDirectoryFailsBeforeTheServiceIsAsked) {
  struct Case {
    const char* name;
    timestamp::Time refresh_after;  // zero: the device token is due
  } const cases[] = {{"refresh", {}}, {"login", Now().Add(1h)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoginFixture f;
    ASSERT_NO_FATAL_FAILURE(f.Setup(tc.refresh_after));
    vdktest::WriteFile(f.tmp.Path() / "state.lockfile", "");
    const std::string before = vdktest::ReadFile(f.tmp.Path() / "state.json");
    ASSERT_EQ(::chmod(f.tmp.Path().c_str(), 0500), 0);
    const std::string err = vdktest::InThreadBoundByFileModes([&] {
      std::string out = "no error";
      f.Run([&](vdkui& ui) {
        if (auto c = ui.Client(); !c) out = c.error().Message();
      });
      return out;
    });
    ASSERT_EQ(::chmod(f.tmp.Path().c_str(), 0700), 0);
    EXPECT_EQ(err, "access " + f.tmp.Path().string() + ": permission denied");
    EXPECT_EQ(f.service.refreshes, 0);
    EXPECT_EQ(f.service.logins, 0);
    EXPECT_EQ(vdktest::ReadFile(f.tmp.Path() / "state.json"), before);
  }
}

TEST(LoginTest, ATokenExpiringExactlyNowNeedsNoLogin) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h), "client-old", Now()));
  f.Run([&](vdkui& ui) { ASSERT_TRUE(ui.Client()); });
  EXPECT_EQ(f.service.logins, 0);
}

TEST(LoginTest, TwoTasksOfOneCommandLogInOnce) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
  f.Run([&](vdkui& ui) {
    ui.hooks.lock.notice = [](std::string_view) {};
    std::vector<std::string> errs(2);
    std::vector<std::thread> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.emplace_back([&, i] {
        auto c = ui.Client();
        if (!c) errs[i] = c.error().Message();
      });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(errs, (std::vector<std::string>{"", ""}));
  });
  EXPECT_EQ(f.service.logins, 1);
  EXPECT_EQ(f.OnDisk(kA)->RawClientToken, "client-L1");
}

// The body of the second process in the next test: one command that needs a
// login, started while the first holds the state lock. Skipped unless that
// test runs it.
TEST(LoginChildProcess, RunsOneCommand) {
  const char* dir = std::getenv(std::string(kChildEnv).c_str());
  if (dir == nullptr) GTEST_SKIP() << "run by TwoProcessesLogInOnce";
  WithSession(
      dir, {},
      [&](const ctx::Context& c, cli::Context& cc) {
        vdkui ui(c, cc);
        ui.hooks.now = [] { return Now(); };
        ui.hooks.device_facts = [](const ctx::Context&) { return std::string(kFacts); };
        auto client = ui.Client();
        ASSERT_TRUE(client) << client.error().Message();
        auto account = ui.State();
        ASSERT_TRUE(account);
        std::printf("CLIENT-TOKEN=%s\n", (*account)->Current()->RawClientToken.c_str());
      },
      [](ctx::Context c) { return keyring::WithKeyring(c, keyring::InsecureNoopKeyring()); });
}

TEST(LoginTest, TwoProcessesLogInOnceAndKeepWhatAThirdEnrolled) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
  f.service.hold = true;
  const auto child_err = f.tmp.Path() / "child.err";
  std::optional<process::Process> child;
  f.Run([&](vdkui& ui) {
    ASSERT_TRUE(ui.State());  // this command's copy of the accounts
    // A third command enrols gamma after this one loaded its state.
    auto third = local::state::UpdateStateFile(
        ctx::Background(),
        [](local::state::State& st) { return st.AddTeam(Account(kC, "gamma"), false); },
        {.dir = f.tmp.Path().string()});
    ASSERT_TRUE(third) << third.error().Message();

    std::thread approver([&] {
      // Once this command waits in the browser, start the second process;
      // approve once it says it waits for the lock.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (f.service.polls == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      process::Command cmd;
      cmd.name = std::filesystem::read_symlink("/proc/self/exe").string();
      cmd.args = {"--gtest_filter=LoginChildProcess.RunsOneCommand"};
      cmd.SetEnv(kChildEnv, f.tmp.Path().string());
      cmd.stdout_sink = process::Sink::Capture();
      int fd = ::open(child_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      cmd.stderr_sink = process::Sink::Fd(fd);
      auto p = process::Start(ctx::Background(), cmd);
      ::close(fd);
      if (!p) {
        ADD_FAILURE() << p.error().Message();
        f.service.Approve();
        return;
      }
      child.emplace(std::move(*p));
      while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(child_err);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(local::state::kWaitingOnLoginLine) != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
      }
      f.service.Approve();
    });
    auto c = ui.Client();
    approver.join();
    ASSERT_TRUE(c) << c.error().Message();
  });
  ASSERT_TRUE(child.has_value());
  auto out = child->Wait();
  const std::string err = vdktest::ReadFile(child_err);
  ASSERT_TRUE(out) << out.error().Message() << "\n" << err;
  EXPECT_THAT(out->out, HasSubstr("CLIENT-TOKEN=client-L1\n"));
  // The waiting line once, and no browser of its own.
  EXPECT_EQ(err, std::string(local::state::kWaitingOnLoginLine));
  EXPECT_EQ(f.service.logins, 1);
  auto st = local::state::LoadState(f.tmp.Path().string());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Teams.size(), 2u);
  EXPECT_EQ(st->Teams[1]->Name, "gamma");
  EXPECT_EQ(st->Teams[0]->RawClientToken, "client-L1");
}

TEST(LoginTest, ALockHeldTooLongEndsTheCommand) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
  auto held = local::state::LockStateFile(ctx::Background(), {.dir = f.tmp.Path().string()});
  ASSERT_TRUE(held);
  f.Run([&](vdkui& ui) {
    ui.hooks.lock.cap = 200ms;
    ui.hooks.lock.notice = [](std::string_view) {};
    auto c = ui.Client();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "timeout waiting for lock on " + (f.tmp.Path() / "state.lockfile").string());
  });
  EXPECT_EQ(f.service.logins, 0);
}

TEST(TeamClientTest, ModesInOrder) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h), "client-ok", Now().Add(1h)));
  // A workload token wins over service login; present but empty, it fails.
  {
    vdktest::ScopedEnv token("HXV_TOKEN", "");
    f.Run([&](vdkui& ui) {
      ui.ServiceAuth = true;
      auto tc = ui.TeamClient(true);
      ASSERT_FALSE(tc);
      EXPECT_EQ(tc.error().Message(), "environment variable HXV_TOKEN is empty");
    });
    vdktest::ScopedEnv team("VDK_TEAM", "");
    vdktest::ScopedEnv token2("HXV_TOKEN", "wl-token");
    f.Run([&](vdkui& ui) {
      auto tc = ui.TeamClient(true);
      ASSERT_FALSE(tc);
      EXPECT_EQ(tc.error().Message(), "team name is empty");
    });
  }
  // Service login: no agent here, so it fails before any request.
  f.Run([&](vdkui& ui) {
    ui.ServiceAuth = true;
    ui.hooks.management_dir = f.tmp.Path().string();
    auto tc = ui.TeamClient(true);
    ASSERT_FALSE(tc);
    EXPECT_THAT(tc.error().Message(), HasSubstr("connect: no such file or directory"));
  });
  vdktest::ScopedEnv sock("VDK_AUTH_SOCK", (f.tmp.Path() / "fwd.sock").string());
  f.Run([&](vdkui& ui) {
    // Forwarded: nobody listens on the socket.
    auto tc = ui.TeamClient(true);
    ASSERT_FALSE(tc);
    EXPECT_EQ(rpcstatus::CodeOf(tc.error()), rpcstatus::Code::kUnavailable);
    // Not allowed to forward (login, unenroll, rdp): the stored token.
    auto stored = ui.TeamClient(false);
    ASSERT_TRUE(stored) << stored.error().Message();
    auto again = ui.TeamClient(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *stored);
    ASSERT_TRUE((*again)->UnenrollClient(ctx::Background()));
  });
  EXPECT_EQ(f.service.logins, 0);
  EXPECT_EQ(f.service.infos, 0);
  EXPECT_EQ(f.service.TeamCalls(), std::vector<std::string>{"alpha Bearer client-ok"});
}

TEST(TeamClientTest, TheWorkloadTokenClientIsRebuiltPerCall) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h), "client-ok", Now().Add(1h)));
  vdktest::ScopedEnv token("HXV_TOKEN", "wl-token");
  vdktest::ScopedEnv addr("HXV_ADDR", f.service.BaseURL());
  f.Run(
      [&](vdkui& ui) {
        auto first = ui.TeamClient(true);
        ASSERT_TRUE(first) << first.error().Message();
        auto second = ui.TeamClient(true);
        ASSERT_TRUE(second);
        EXPECT_NE(*first, *second);
        ASSERT_TRUE((*second)->UnenrollClient(ctx::Background()));
      },
      {"--team", "ops"});
  EXPECT_EQ(f.service.TeamCalls(), std::vector<std::string>{"ops wl-token"});
}

// Without a team name the token's owner says which team it is for.
TEST(TeamClientTest, AMissingTeamNameIsAskedOfTheService) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h), "client-ok", Now().Add(1h)));
  {
    auto st = local::state::LoadState(f.tmp.Path().string());
    st->FindTeamStateByID(kA)->Name = "";
    ASSERT_TRUE(st->Save());
  }
  f.Run([&](vdkui& ui) {
    auto tc = ui.TeamClient(true);
    ASSERT_TRUE(tc) << tc.error().Message();
    ASSERT_TRUE((*tc)->UnenrollClient(ctx::Background()));
  });
  EXPECT_EQ(f.service.infos, 1);
  EXPECT_EQ(f.service.TeamCalls(), std::vector<std::string>{"alpha Bearer client-ok"});
}

}  // namespace
}  // namespace vdk
