#include "conc/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace conc {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace conc
