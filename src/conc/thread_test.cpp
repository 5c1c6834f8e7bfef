#include "conc/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace conc {
namespace {

TEST(StartThreadTest, ARefusedStartIsAnErrorAndTheFunctionDoesNotRun) {
  std::atomic<int> ran{0};
  // Every second start fails.
  FailThreadStartsForTest(2);
  auto first = StartThread([&] { ++ran; });
  auto second = StartThread<std::jthread>([&] { ++ran; });
  auto third = StartThread([&] { ++ran; });
  FailThreadStartsForTest(0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(third) << third.error().Message();
  first->join();
  third->join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrThreadNotStarted()));
  EXPECT_EQ(second.error().Message(), "cannot start a thread: resource temporarily unavailable");
  EXPECT_EQ(ran.load(), 2);
}

TEST(StartThreadTest, AChosenStartIsRefusedAndOnlyThatOne) {
  FailThreadStartForTest(3);
  std::vector<bool> started;
  for (int i = 0; i < 6; ++i) {
    auto t = StartThread([] {});
    started.push_back(bool(t));
    if (t) t->join();
  }
  EXPECT_EQ(started, (std::vector<bool>{true, true, false, true, true, true}));
  // Taken back before it is met, with how far it had still to go; one met
  // leaves nothing.
  EXPECT_EQ(FailThreadStartForTest(2), 0u);
  EXPECT_EQ(FailThreadStartForTest(0), 2u);
  for (int i = 0; i < 3; ++i) {
    auto t = StartThread([] {});
    ASSERT_TRUE(t);
    t->join();
  }
}

// Starts of one role counted alone, whatever comes between them: unnamed
// starts, those of another role, and those a caller's scope names unless
// they name their own.
TEST(StartThreadTest, TheChosenStartOfOneRoleIsRefusedAndOnlyThatOne) {
  static constexpr char kWanted[] = "wanted";
  // Another literal of the same text: roles are told apart by their text.
  const std::string same_text = "wanted";
  auto start = [](const char* role) {
    auto t = role ? StartThread(role, [] {}) : StartThread([] {});
    if (t) t->join();
    return bool(t);
  };
  auto under = [](const char* scope, const char* own) {
    ThreadRole named(scope);
    auto t = own ? StartThread(own, [] {}) : StartThread([] {});
    if (t) t->join();
    return bool(t);
  };
  EXPECT_EQ(FailThreadStartForTest(3, kWanted), 0u);
  std::vector<bool> started = {
      start(nullptr),                     // unnamed: not counted
      start(kWanted),                     // 1
      start("other"),                     // another role
      under(kWanted, "other"),            // its own role wins over the scope
      under("other", nullptr),            // the scope's role
      under(same_text.c_str(), nullptr),  // 2, by the scope
      start(kWanted),                     // 3: refused
      start(kWanted),                     // met already
  };
  EXPECT_EQ(started, (std::vector<bool>{true, true, true, true, true, true, false, true}));
  // A scope ends with its object; one set by role is taken back by the
  // other form, with how far it had still to go.
  { ThreadRole named(kWanted); }
  EXPECT_EQ(FailThreadStartForTest(2, kWanted), 0u);
  EXPECT_TRUE(start(nullptr));
  EXPECT_TRUE(start(kWanted));
  EXPECT_EQ(FailThreadStartForTest(0), 1u);
  EXPECT_TRUE(start(kWanted));
}

TEST(StartThreadTest, IntoASlotLeavesTheSlotAsItWasWhenRefused) {
  std::thread slot;
  FailThreadStartsForTest(1);
  auto refused = StartThreadInto(slot, [] {});
  FailThreadStartsForTest(0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrThreadNotStarted()));
  EXPECT_FALSE(slot.joinable());
  ASSERT_TRUE(StartThreadInto(slot, [] {}));
  EXPECT_TRUE(slot.joinable());
  slot.join();
}

TEST(StartThreadTest, AtTheLimitStartsAreRefusedUntilAThreadHasEnded) {
  std::atomic<bool> go{false};
  LimitThreadsForTest(ProcessThreads() + 1);
  auto parked = StartThread([&] { go.wait(false); });
  auto refused = StartThread([] {});
  go = true;
  go.notify_all();
  if (parked) parked->join();
  auto again = StartThread([] {});
  LimitThreadsForTest(0);
  ASSERT_TRUE(parked) << parked.error().Message();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrThreadNotStarted()));
  ASSERT_TRUE(again) << again.error().Message();
  again->join();
}

}  // namespace
}  // namespace conc
