#include "conc/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conc/once.h"

namespace conc {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, UnbufferedSendWaitsForItsReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  // The send cannot complete before somebody receives.
  EXPECT_FALSE(sent.load());
  auto v = ch.Recv();
  sender.join();
  EXPECT_TRUE(sent.load());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
}

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<std::string> ch(3);
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  ch.Close();
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  auto r = ch.Recv(ctx::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrClosed()));
}

TEST(ChanTest, ReceiveEndsWhenTheContextEnds) {
  Chan<int> ch;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread t([cancel = cancel] { cancel(); });
  auto r = ch.Recv(c);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
}

TEST(ChanTest, CancelledUnbufferedSendIsWithdrawn) {
  Chan<int> ch;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20ms);
  auto st = ch.Send(c, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ctx::DeadlineExceeded()));
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "a withdrawn value must not be received later";
  cancel();
}

TEST(ChanTest, CloseReleasesABlockedSender) {
  Chan<int> ch;
  std::thread closer([&] { ch.Close(); });
  auto st = ch.Send(ctx::Background(), 1);
  closer.join();
  // Either the close came first, or the value was parked and then withdrawn.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrClosed()));
}

TEST(ChanTest, ManyProducersOneConsumerLoseNothing) {
  Chan<int> ch(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(ch.Send(p * 1000 + i));
    });
  }
  long sum = 0;
  for (int n = 0; n < 8 * 500; ++n) sum += *ch.Recv();
  for (auto& t : producers) t.join();
  long want = 0;
  for (int p = 0; p < 8; ++p)
    for (int i = 0; i < 500; ++i) want += p * 1000 + i;
  EXPECT_EQ(sum, want);
}

TEST(ChanTest, UnbufferedHandoffIsExactlyOnceUnderCancellation) {
  // Several senders and receivers, with sends cancelled at arbitrary points
  // and receives on ended contexts: a value is received exactly when its
  // Send succeeded, and exactly once.
  Chan<int> ch;
  constexpr int kSenders = 4, kPerSender = 300, kReceivers = 4;
  std::vector<std::vector<int>> delivered(kSenders), received(kReceivers);
  std::vector<std::thread> senders, receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&, r] {
      for (int n = 0;; ++n) {
        auto [c, cancel] = ctx::WithCancel(ctx::Background());
        if (n % 5 == 0) cancel();  // takes a parked value if there is one, else fails
        auto v = ch.Recv(c);
        cancel();
        if (v) {
          received[r].push_back(*v);
        } else if (errors::Is(v.error(), ErrClosed())) {
          return;
        }
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        int v = s * kPerSender + i;
        auto [c, cancel] = ctx::WithCancel(ctx::Background());
        std::thread canceller;
        if (i % 3 == 0) canceller = std::thread([cancel = cancel] { cancel(); });
        if (ch.Send(c, v)) delivered[s].push_back(v);
        if (canceller.joinable()) canceller.join();
        cancel();
      }
    });
  }
  for (auto& t : senders) t.join();
  ch.Close();
  for (auto& t : receivers) t.join();
  std::vector<int> want, got;
  for (const auto& d : delivered) want.insert(want.end(), d.begin(), d.end());
  for (const auto& r : received) got.insert(got.end(), r.begin(), r.end());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_GE(want.size(), static_cast<size_t>(kSenders * kPerSender * 2 / 3));
}

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { once.Do([&] { ++runs; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
}

TEST(OnceTest, AThrowingFunctionLeavesItNotDoneAndDoneNeverBlocks) {
  Once once;
  EXPECT_THROW(once.Do([] { throw std::runtime_error("init failed"); }), std::runtime_error);
  EXPECT_FALSE(once.Done());
  int runs = 0;
  once.Do([&] {
    ++runs;
    EXPECT_FALSE(once.Done());  // asked while fn runs, on fn's own thread
  });
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Done());
}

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
