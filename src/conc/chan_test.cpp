#include "conc/chan.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { once.Do([&] { ++runs; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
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

}  // namespace
}  // namespace conc
