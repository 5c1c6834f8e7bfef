#include "conc/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace conc {
namespace {

using namespace std::chrono_literals;

TEST(GroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  const errors::Error boom = errors::New("boom");
  Group g(ctx::Background());
  g.Go([&]() -> errors::Status { return errors::Fail(boom); });
  g.Go([&]() -> errors::Status {
    // Runs until the failing task cancels the group.
    g.Context().Wait();
    return errors::Fail(g.Context().Err());
  });
  auto st = g.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), boom));
}

TEST(GroupTest, WaitJoinsTasksStartedByOtherTasks) {
  // A task that starts another while Wait is already joining: Wait must
  // join that one too and see its error. Repeated, since the start can land
  // before or after Wait takes the list of threads.
  const errors::Error late = errors::New("late");
  for (int round = 0; round < 200; ++round) {
    Group g(ctx::Background());
    std::atomic<bool> waiting{false};
    std::atomic<bool> inner_done{false};
    g.Go([&]() -> errors::Status {
      while (!waiting.load()) std::this_thread::yield();
      g.Go([&]() -> errors::Status {
        inner_done = true;
        return errors::Fail(late);
      });
      return {};
    });
    waiting = true;
    auto st = g.Wait();
    ASSERT_TRUE(inner_done.load()) << "round " << round;
    ASSERT_FALSE(st.has_value()) << "round " << round;
    EXPECT_TRUE(errors::Is(st.error(), late));
  }
}

TEST(GroupTest, ACallbackOfTheGroupContextMayStartATask) {
  // The failing task cancels the group's context, whose callbacks run on its
  // thread; one that starts a clean-up task must not find the group locked.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::atomic<bool> cleaned{false};
  std::thread t([&] {
    Group g(ctx::Background());
    ctx::Registration r = g.Context().OnDone([&] {
      g.Go([&]() -> errors::Status {
        cleaned = true;
        return {};
      });
    });
    g.Go([]() -> errors::Status { return errors::Fail(errors::New("boom")); });
    EXPECT_FALSE(g.Wait().has_value());
    done.set_value();
  });
  if (finished.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: Group callback\n");
    std::abort();  // the stuck thread cannot be joined
  }
  t.join();
  EXPECT_TRUE(cleaned.load());
}

}  // namespace
}  // namespace conc

namespace conc {
namespace {

using namespace std::chrono_literals;

TEST(GroupTest, DestroyingAGroupEndsTasksThatWaitOnItsContext) {
  std::atomic<bool> ended{false};
  {
    Group g(ctx::Background());
    g.Go([&]() -> errors::Status {
      g.Context().Wait();
      ended = true;
      return {};
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace conc

#include <fstream>

#include "conc/thread.h"
#include "testing/settle.h"

namespace conc {
namespace {

// The lines of /proc/self/maps: one per mapping, a thread's stack among
// them until it is joined.
int Mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Runs a task that only says it ran, and waits for that: its thread is
// then on its way out.
void OneShortTask(Group& g) {
  std::atomic<bool> done{false};
  ASSERT_TRUE(g.Go([&]() -> errors::Status {
    done = true;
    return {};
  }));
  while (!done) std::this_thread::yield();
}

TEST(GroupTest, AGroupThatOutlivesItsTasksKeepsNoneOfTheirThreads) {
  constexpr int kTasks = 500;
  Group g(ctx::Background());
  auto one = [&] { OneShortTask(g); };
  // The first ones bring the allocator's and the thread library's caches up.
  for (int i = 0; i < 20; ++i) one();
  const int before = Mappings();
  for (int i = 0; i < kTasks; ++i) one();
  // An ended thread left unjoined keeps its stack and guard page mapped: two
  // mappings each. The group's joining thread joins ended ones when it gets
  // to run, which on a busy machine can be a while.
  EXPECT_TRUE(vdktest::SettlesAtMost("mappings", Mappings, before + 39))
      << "from " << before << " mappings";
  EXPECT_TRUE(g.Wait());
}

TEST(GroupTest, ATaskWithNoThreadFailsAloneAndTheGroupGoesOn) {
  Group g(ctx::Background());
  std::atomic<bool> ran{false};
  FailThreadStartsForTest(1);
  auto refused = g.Go([&]() -> errors::Status {
    ran = true;
    return {};
  });
  FailThreadStartsForTest(0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrThreadNotStarted()));
  EXPECT_EQ(refused.error().Message(),
            "starting a task: cannot start a thread: resource temporarily unavailable");
  // As a failed task: the group's context ends and Wait returns it.
  EXPECT_TRUE(g.Context().Done());
  auto st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrThreadNotStarted()));
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace conc

namespace conc {
namespace {

// The threads of this process, the group's among them until they end.
int Threads() { return int(ProcessThreads()); }

// A thread-local whose destructor, on a thread that armed it, holds that
// thread's exit until the test lets it go: a slow per-thread clean-up.
std::shared_future<void> may_leave;  // set by the test before it arms one
struct LeavesWhenLet {
  bool armed = false;
  ~LeavesWhenLet() {
    if (armed) may_leave.wait();
  }
};
thread_local LeavesWhenLet slow_exit;

TEST(GroupTest, AThreadSlowToLeaveKeepsNoOtherThreadAlive) {
  const int before = Threads();
  std::promise<void> let_go;
  may_leave = let_go.get_future().share();
  Group g(ctx::Background());
  ASSERT_TRUE(g.Go([]() -> errors::Status {
    slow_exit.armed = true;
    return {};
  }));
  for (int i = 0; i < 1000; ++i) OneShortTask(g);
  // Each short task's thread is on its way out; none may wait there for the
  // slow one. Left: it, the group's joining thread, and the last few short
  // ones while they leave.
  EXPECT_TRUE(vdktest::SettlesAtMost("threads", Threads, before + 6))
      << "from " << before << " threads";
  let_go.set_value();
  EXPECT_TRUE(g.Wait());
}

}  // namespace
}  // namespace conc
