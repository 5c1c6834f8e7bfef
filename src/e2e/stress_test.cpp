// Many vdk processes at once on one HOME, as a user's shells, scripts and
// the desktop app run them: logins and logouts (tokens renewed), listings,
// configuration edits and SSH sessions side by side lose no account, token
// or setting, and every file stays readable. Then single processes are
// killed at random moments of a save: each file is the previous one or the
// new one, never a broken one. Bounded in count, not timed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "process/process.h"
#include "testing/files.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr int kProcesses = 20;
constexpr int kRounds = 3;

class Stress : public EndToEnd {
 protected:
  // The files every process shares, each parsed as what it must be.
  void ExpectFilesReadable() {
    const auto state = nlohmann::json::parse(vdktest::ReadFile(Data() / "state.json"), nullptr,
                                             /*allow_exceptions=*/false);
    ASSERT_FALSE(state.is_discarded()) << "state.json is broken";
    ASSERT_TRUE(state.contains("teams"));
    ASSERT_EQ(state["teams"].size(), 1u) << state.dump();
    EXPECT_EQ(state["teams"][0]["name"], "acme");
    const fs::path keychain = home_.Path() / "Library" / "Keychains" / "vdk.keychain.json";
    if (fs::exists(keychain)) {
      EXPECT_FALSE(
          nlohmann::json::parse(vdktest::ReadFile(keychain), nullptr, false).is_discarded())
          << "the keychain is broken";
    }
    Ran listed = Vdk({"list-teams", "-o", "json"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    Ran conf = Vdk({"config"});
    EXPECT_EQ(conf.code, 0) << "vdk.conf is broken: " << conf.err;
  }

  // Starts cmd and kills it after a random pause of up to max_us.
  void KillSomewhere(process::Command cmd, std::mt19937& rng, int max_us) {
    auto p = process::Start(ctx::Background(), std::move(cmd));
    ASSERT_TRUE(p) << p.error().Message();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(rng)));
    (void)p->Signal(SIGKILL);
    (void)p->Wait();
  }
};

TEST_F(Stress, TwentyProcessesOnOneHomeLoseNoAccountTokenOrSetting) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  // Each process runs its rounds in turn; all twenty run at once.
  std::vector<std::thread> workers;
  std::vector<std::vector<Ran>> results(kProcesses);
  for (int w = 0; w < kProcesses; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        switch (w % 4) {
          case 0:  // a new client token each time
            results[w].push_back(Vdk({"logout"}));
            results[w].push_back(Vdk({"login"}));
            break;
          case 1:
            results[w].push_back(Vdk({"list-teams", "-o", "json"}));
            break;
          case 2:
            results[w].push_back(Vdk({"config", "--append", "ssh_agent.keys",
                                      "/stress/k" + std::to_string(w) + "-" + std::to_string(r)}));
            break;
          default:
            results[w].push_back(Vdk({"ssh", "--command", "echo reached", "web"}));
            break;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  for (int w = 0; w < kProcesses; ++w) {
    for (const Ran& r : results[w]) {
      EXPECT_EQ(r.code, 0) << "process " << w << ": " << r.err;
      if (w % 4 == 3) {
        EXPECT_EQ(r.out, "reached\n") << "process " << w;
      }
      if (w % 4 == 1) {
        EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
      }
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectFilesReadable());
  // Every appended key is there: no edit wrote over another.
  const std::string keys = Vdk({"config", "ssh_agent.keys"}).out;
  for (int w = 2; w < kProcesses; w += 4) {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_THAT(keys, HasSubstr("/stress/k" + std::to_string(w) + "-" + std::to_string(r)));
    }
  }
  // The account still works: its token was renewed, not lost.
  Ran last = Vdk({"ssh", "--command", "echo reached", "web"});
  EXPECT_EQ(last.code, 0) << last.err;
}

TEST_F(Stress, AProcessKilledDuringASaveLeavesTheOldOrTheNewFile) {
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> written = {"1024x768\n"};
  for (int i = 0; i < 25; ++i) {
    const std::string size = std::to_string(800 + i) + "x600";
    written.insert(size + "\n");
    ASSERT_NO_FATAL_FAILURE(
        KillSomewhere(Command("vdk", {"config", "rdp.screensize", size}), rng, 40000));
    Ran got = Vdk({"config", "rdp.screensize"});
    ASSERT_EQ(got.code, 0) << "vdk.conf is broken after a kill: " << got.err;
    // A value read from the file comes after a "# ... set by" line.
    const std::string value = got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1);
    EXPECT_TRUE(written.count(value)) << got.out;
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(
        KillSomewhere(Command("vdk", {i % 2 ? "login" : "logout"}), rng, 80000));
    ASSERT_NO_FATAL_FAILURE(ExpectFilesReadable()) << "after kill " << i;
  }
  Ran again = Vdk({"login"});
  EXPECT_EQ(again.code, 0) << again.err;
}

}  // namespace
}  // namespace e2e
