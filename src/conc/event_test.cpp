#include "conc/event.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace conc {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, EveryWaiterReturnsOnceItFiresAndLaterWaitsReturnAtOnce) {
  Event ev;
  EXPECT_FALSE(ev.Fired());
  std::vector<std::thread> waiters;
  std::atomic<int> woke = 0;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      EXPECT_TRUE(ev.Wait(ctx::Background()).has_value());
      ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  ev.Fire();
  ev.Fire();  // idempotent
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(ev.Fired());
  EXPECT_TRUE(ev.Wait(ctx::Background()).has_value());
  EXPECT_TRUE(ev.AsContext().Done());
}

TEST(EventTest, WaitEndsWithTheWaitersContext) {
  Event ev;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20ms);
  auto st = ev.Wait(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ctx::DeadlineExceeded()));
  cancel();
  EXPECT_FALSE(ev.Fired());
}

TEST(EventTest, DescriptorPollsReadableOnlyAfterFiring) {
  Event ev;
  auto fd = ev.Fd();
  ASSERT_TRUE(fd.has_value());
  pollfd p{*fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread firer([&] {
    std::this_thread::sleep_for(10ms);
    ev.Fire();
  });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  firer.join();
}

}  // namespace
}  // namespace conc
