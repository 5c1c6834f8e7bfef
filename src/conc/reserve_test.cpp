#include "conc/reserve.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "conc/thread.h"

namespace conc {
namespace {

// This process's threads, as the system counts them.
int ThreadsNow() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Whether the count comes to n: a joined thread may still be listed for a
// moment after its join returns.
bool ThreadsComeTo(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadsNow() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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
