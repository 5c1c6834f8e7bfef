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

TEST(ChanTest, TrySendDeliversOnlyWhenThereIsRoomNow) {
  Chan<int> buffered(1);
  EXPECT_TRUE(buffered.TrySend(1));
  EXPECT_FALSE(buffered.TrySend(2));  // full
  EXPECT_EQ(buffered.TryRecv(), 1);
  buffered.Close();
  EXPECT_FALSE(buffered.TrySend(3));
  Chan<int> unbuffered;
  EXPECT_FALSE(unbuffered.TrySend(4));
  EXPECT_EQ(unbuffered.TryRecv(), std::nullopt);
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

}  // namespace
}  // namespace conc
