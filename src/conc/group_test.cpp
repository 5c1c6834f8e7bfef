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
