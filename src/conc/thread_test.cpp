#include "conc/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace conc {
namespace {

TEST(StartThreadTest, ARefusedStartIsAnErrorAndTheFunctionDoesNotRun) {
  std::atomic<int> ran{0};
  // Every second start fails.
  FailThreadStartsForTest(2);
  auto first = StartThread([&] { ++ran; });
  auto second = StartThread<std::jthread>([&] { ++ran; });
  auto third = StartThread([&] { ++ran; });
  FailThreadStartsForTest(0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(third) << third.error().Message();
  first->join();
  third->join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrThreadNotStarted()));
  EXPECT_EQ(second.error().Message(), "cannot start a thread: resource temporarily unavailable");
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace conc
