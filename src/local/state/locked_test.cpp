#include "local/state/locked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace local::state {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kA = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kB = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kC = "33333333-3333-4333-8333-333333333333";

timestamp::Time TimeAt(std::string_view s) { return *timestamp::Parse(s); }

// Pauses of a millisecond, so that waiting tests run quickly.
std::shared_ptr<xbackoff::ExponentialBackOff> FastPolicy() {
  return std::make_shared<xbackoff::ExponentialBackOff>(xbackoff::Settings{1ms, 1ms});
}

struct Notices {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view s) { lines.emplace_back(s); };
  }
};

TeamPtr Account(std::string_view id, std::string name) {
  auto t = std::make_shared<TeamState>();
  t->ID = std::string(id);
  t->Name = std::move(name);
  t->URL = "https://" + t->Name + ".example.com";
  return t;
}

// Writes a state file with these accounts into dir; the first is the default.
void WriteState(const std::filesystem::path& dir, std::vector<TeamPtr> teams) {
  auto st = LoadState(dir.string());
  ASSERT_TRUE(st) << st.error().Message();
  for (auto& t : teams) ASSERT_TRUE(st->AddTeam(t, false));
  ASSERT_TRUE(st->Save());
}

std::vector<std::string> IDs(const State& st) {
  std::vector<std::string> ids;
  for (auto& t : st.Teams) ids.push_back(t->ID);
  return ids;
}

TEST(StateLockTest, AFreeLockIsTakenAtOnceAndTheFileStays) {
  vdktest::TempDir tmp;
  const auto dir = tmp.Path() / "data";  // missing: made on the way
  Notices notices;
  {
    auto lock = LockStateFile(ctx::Background(), {.dir = dir.string(), .notice = notices.Sink()});
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(lock->Path(), (dir / "state.lockfile").string());
  }
  EXPECT_TRUE(notices.lines.empty());
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "state.lockfile").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_size, 0);
}

// Two locks of one process exclude each other: each is its own open of the
// file. The waiter says so once, however many times it tries.
TEST(StateLockTest, AWaiterPrintsOnceAndTakesTheLockWhenReleased) {
  vdktest::TempDir tmp;
  auto first = LockStateFile(ctx::Background(), {.dir = tmp.Path().string()});
  ASSERT_TRUE(first);
  std::atomic<bool> released = false;
  std::thread holder([&] {
    std::this_thread::sleep_for(200ms);
    released = true;
    ASSERT_TRUE(first->Unlock());
  });
  Notices notices;
  auto second =
      LockStateFile(ctx::Background(),
                    {.dir = tmp.Path().string(), .policy = FastPolicy(), .notice = notices.Sink()});
  holder.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(released);
  EXPECT_EQ(notices.lines, std::vector<std::string>{std::string(kWaitingOnLoginLine)});
}

// The cap is tested before every try but the first: with the clock moving
// 400 s per reading, tries happen at 0, 400 and 800 s, and the reading at
// 1200 s ends the wait without a fourth try.
TEST(StateLockTest, TheCapEndsTheWaitNamingTheLockFile) {
  vdktest::TempDir tmp;
  auto held = LockStateFile(ctx::Background(), {.dir = tmp.Path().string()});
  ASSERT_TRUE(held);
  int readings = 0;
  auto clock = [&] { return std::chrono::steady_clock::time_point{} + 400s * readings++; };
  Notices notices;
  auto r = LockStateFile(
      ctx::Background(),
      {.dir = tmp.Path().string(), .now = clock, .policy = FastPolicy(), .notice = notices.Sink()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "timeout waiting for lock on " + (tmp.Path() / "state.lockfile").string());
  EXPECT_EQ(readings, 4);
  EXPECT_EQ(notices.lines.size(), 1u);
}

TEST(StateLockTest, AShortenedCapOnTheRealClock) {
  vdktest::TempDir tmp;
  auto held = LockStateFile(ctx::Background(), {.dir = tmp.Path().string()});
  ASSERT_TRUE(held);
  auto r = LockStateFile(ctx::Background(),
                         {.dir = tmp.Path().string(), .cap = 100ms, .notice = [](auto) {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("timeout waiting for lock on "));
}

TEST(StateLockTest, FailuresOtherThanAHeldLockEndTheWait) {
  vdktest::TempDir tmp;
  // A file where the Data directory should be.
  vdktest::WriteFile(tmp.Path() / "file", "x");
  auto r = LockStateFile(ctx::Background(), {.dir = (tmp.Path() / "file").string()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("not a directory"));

  // A cancelled command stops waiting with its context's error.
  auto held = LockStateFile(ctx::Background(), {.dir = tmp.Path().string()});
  ASSERT_TRUE(held);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto w = LockStateFile(c, {.dir = tmp.Path().string(), .notice = [](auto) {}});
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ctx::Canceled())) << w.error().Message();
}

TEST(UpdateStateFileTest, OnlyThisCommandsChangeIsWritten) {
  vdktest::TempDir tmp;
  const auto dir = tmp.Path();
  ASSERT_NO_FATAL_FAILURE(WriteState(dir, {Account(kA, "alpha"), Account(kB, "beta")}));

  // This command loads the state and logs in to alpha.
  auto mine = LoadState(dir.string());
  ASSERT_TRUE(mine);
  auto a = mine->FindTeamStateByID(kA);
  a->User = "ann";
  a->RawToken = "v1::device";
  a->TokenRefreshAfter = TimeAt("2030-01-02T03:04:05Z");
  a->RawClientToken = "v1::client";
  a->ClientTokenExpires = TimeAt("2030-01-01T00:00:00Z");
  a->Name = "renamed-in-memory";  // not part of the change

  // Meanwhile another process enrols gamma and removes beta.
  {
    auto other = LoadState(dir.string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->AddTeam(Account(kC, "gamma"), false));
    other->RemoveTeamByID(kB);
    ASSERT_TRUE(other->Save());
  }

  auto saved = UpdateStateFile(ctx::Background(), SetAccountTokens(*a), {.dir = dir.string()});
  ASSERT_TRUE(saved) << saved.error().Message();
  auto onDisk = LoadState(dir.string());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(IDs(*onDisk), (std::vector<std::string>{std::string(kA), std::string(kC)}));
  auto got = onDisk->FindTeamStateByID(kA);
  EXPECT_EQ(got->Name, "alpha");
  EXPECT_EQ(got->User, "ann");
  EXPECT_EQ(got->RawToken, "v1::device");
  EXPECT_EQ(got->TokenRefreshAfter, TimeAt("2030-01-02T03:04:05Z"));
  EXPECT_EQ(got->RawClientToken, "v1::client");
  EXPECT_EQ(got->ClientTokenExpires, TimeAt("2030-01-01T00:00:00Z"));

  // An account removed meanwhile is not brought back by its own change.
  auto b = mine->FindTeamStateByID(kB);
  b->RawClientToken = "v1::other";
  ASSERT_TRUE(UpdateStateFile(ctx::Background(), SetAccountTokens(*b), {.dir = dir.string()}));
  ASSERT_TRUE(UpdateStateFile(ctx::Background(), SetDefaultAccount(std::string(kB)),
                              {.dir = dir.string()}));
  onDisk = LoadState(dir.string());
  EXPECT_EQ(IDs(*onDisk), (std::vector<std::string>{std::string(kA), std::string(kC)}));
  EXPECT_EQ(onDisk->DefaultTeamID, kA);

  ASSERT_TRUE(UpdateStateFile(ctx::Background(), SetDefaultAccount(std::string(kC)),
                              {.dir = dir.string()}));
  EXPECT_EQ(LoadState(dir.string())->DefaultTeamID, kC);
}

TEST(UpdateStateFileTest, AnUnreadableFileIsLeftAsItWas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"version\": \"v1\", \"teams\": [", "state: parse "},
      {"{\"version\": \"v9\", \"teams\": null}", "state.json: invalid version: 'v9'"},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    vdktest::TempDir tmp;
    vdktest::WriteFile(tmp.Path() / "state.json", content);
    bool ran = false;
    auto r = UpdateStateFile(ctx::Background(),
                             [&](State&) -> errors::Status {
                               ran = true;
                               return {};
                             },
                             {.dir = tmp.Path().string()});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
    EXPECT_FALSE(ran);
    EXPECT_EQ(vdktest::ReadFile(tmp.Path() / "state.json"), content);
  }
}

TEST(UpdateStateFileTest, AFailingChangeSavesNothing) {
  vdktest::TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(WriteState(tmp.Path(), {Account(kA, "alpha")}));
  const std::string before = vdktest::ReadFile(tmp.Path() / "state.json");
  auto r = UpdateStateFile(ctx::Background(),
                           [](State& st) -> errors::Status {
                             st.RemoveAllTeams();
                             return errors::Fail(errors::New("sealing failed"));
                           },
                           {.dir = tmp.Path().string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sealing failed");
  EXPECT_EQ(vdktest::ReadFile(tmp.Path() / "state.json"), before);
}

TEST(UpdateStateFileTest, RemovalsKeepAccountsOthersAddedAndMoveTheDefault) {
  vdktest::TempDir tmp;
  const std::string dir = tmp.Path().string();
  ASSERT_NO_FATAL_FAILURE(WriteState(tmp.Path(), {Account(kA, "alpha"), Account(kB, "beta")}));
  {
    auto other = LoadState(dir);  // another process enrols gamma meanwhile
    ASSERT_TRUE(other->AddTeam(Account(kC, "gamma"), false));
    ASSERT_TRUE(other->Save());
  }
  ASSERT_TRUE(UpdateStateFile(ctx::Background(), RemoveAccount(std::string(kA)), {.dir = dir}));
  auto onDisk = LoadState(dir);
  EXPECT_EQ(IDs(*onDisk), (std::vector<std::string>{std::string(kB), std::string(kC)}));
  EXPECT_EQ(onDisk->DefaultTeamID, kB);
  // Removing it again changes nothing and is no failure.
  ASSERT_TRUE(UpdateStateFile(ctx::Background(), RemoveAccount(std::string(kA)), {.dir = dir}));

  ASSERT_TRUE(UpdateStateFile(ctx::Background(), RemoveAllAccounts(), {.dir = dir}));
  onDisk = LoadState(dir);
  EXPECT_TRUE(onDisk->Teams.empty());
  EXPECT_EQ(onDisk->DefaultTeamID, "");
}

TEST(ClientTokenTest, ATokenExpiringExactlyNowIsStillValid) {
  TeamState t;
  const auto now = TimeAt("2030-01-01T00:00:00Z");
  EXPECT_FALSE(HasValidClientToken(t, now));  // none at all
  t.RawClientToken = "v1::x";
  t.ClientTokenExpires = now;
  EXPECT_TRUE(HasValidClientToken(t, now));
  EXPECT_FALSE(HasValidClientToken(t, now.Add(1ns)));
}

}  // namespace
}  // namespace local::state
