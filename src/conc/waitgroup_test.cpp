#include "conc/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace conc {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsOnceEveryWorkerIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
}

TEST(WaitGroupTest, BoundedWaitTellsZeroFromTimeout) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(20ms));
  std::jthread lower([&] {
    std::this_thread::sleep_for(10ms);
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(10s));
}

TEST(WaitGroupDeathTest, GoingBelowZeroAborts) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "");
}

}  // namespace
}  // namespace conc
