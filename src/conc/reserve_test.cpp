#include "conc/reserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "conc/thread.h"
#include "testing/settle.h"

namespace conc {
namespace {

// This process's threads, as the system counts them.
int ThreadsNow() { return int(ProcessThreads()); }

// Whether the count comes to n: a joined thread may still be listed for a
// moment after its join returns.
::testing::AssertionResult ThreadsComeTo(int n) {
  const int last =
      vdktest::SettleWithin(ctx::Background(), ThreadsNow, [n](int now) { return now == n; });
  if (last == n) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << last << " threads, not " << n;
}

TEST(ReservedThreadsTest, ReservedThreadsRunTheirWorkWhenNoThreadCanBeStarted) {
  const int before = ThreadsNow();
  auto r = ReservedThreads::Reserve(3);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Left(), 3u);
  FailThreadStartsForTest(1);
  std::atomic<int> ran{0};
  std::vector<std::jthread> running;
  for (int i = 0; i < 3; ++i) {
    auto t = r->Start([&] { ++ran; });
    ASSERT_TRUE(t) << t.error().Message();
    running.push_back(std::move(*t));
  }
  // Past the reserve, a start is a start like any other.
  auto extra = r->Start([&] { ran += 100; });
  FailThreadStartsForTest(0);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(errors::Is(extra.error(), ErrThreadNotStarted()));
  running.clear();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(r->Left(), 0u);
  EXPECT_TRUE(ThreadsComeTo(before));
}

TEST(ReservedThreadsTest, AReserveShortOfOneThreadHoldsNoneAndUnusedOnesEnd) {
  const int before = ThreadsNow();
  FailThreadStartForTest(3);
  auto short_one = ReservedThreads::Reserve(4);
  ASSERT_FALSE(short_one);
  EXPECT_TRUE(errors::Is(short_one.error(), ErrThreadNotStarted()));
  EXPECT_TRUE(ThreadsComeTo(before)) << "the two started were kept";
  {
    auto unused = ReservedThreads::Reserve(2);
    ASSERT_TRUE(unused) << unused.error().Message();
    EXPECT_TRUE(ThreadsComeTo(before + 2));
  }
  EXPECT_TRUE(ThreadsComeTo(before));
}

}  // namespace
}  // namespace conc
