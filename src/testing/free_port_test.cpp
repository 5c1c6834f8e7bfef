#include "testing/free_port.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

namespace vdktest {
namespace {

// A port handed on must be one no outgoing connection or port-0 bind of
// the machine can take meanwhile: below the kernel's ephemeral range, and
// free at the time.
TEST(FreeLoopbackPortTest, PortsComeFromBelowTheEphemeralRangeAndAreFree) {
  int lo = 0, hi = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  if (lo < 11000) GTEST_SKIP() << "the ephemeral range starts at " << lo << ": no room below";
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) {
    const int port = FreeLoopbackPort();
    ASSERT_GE(port, 10000);
    ASSERT_LT(port, lo);
    seen.insert(port);
  }
  // One process does not hand the same port out twice in a row.
  EXPECT_EQ(seen.size(), 50u);
}

// A start that finds its port taken gets a fresh one, and gives up after a
// bounded number of tries.
TEST(FreeLoopbackPortTest, RetryWhilePortTakenTriesFreshPortsThenGivesUp) {
  std::vector<int> tried;
  const int got = RetryWhilePortTaken([&](int port) {
    tried.push_back(port);
    return tried.size() < 3;
  });
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(got, tried.back());
  EXPECT_NE(tried[0], tried[1]);

  int attempts = 0;
  EXPECT_EQ(RetryWhilePortTaken([&](int) { return ++attempts, true; }), 0);
  EXPECT_EQ(attempts, kPortAttempts);
}

}  // namespace
}  // namespace vdktest
