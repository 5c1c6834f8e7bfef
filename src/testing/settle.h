// A test's wait for a figure of a process (its threads, descriptors,
// mappings) to come within its bound after the work that moved it. What the
// work lets go of (a thread told to end, a connection its peer closed) is
// given back when the scheduler gets to it, which on a busy machine is
// well after the work: a figure read once, right after, fails there. A
// figure has no event to wait for, so it is read again, a few milliseconds
// apart, until it is within its bound or the deadline has passed.
//
// Header only, so that the tests of the lowest packages use it without
// linking the rest of the test support. Any thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "ctx/ctx.h"

namespace vdktest {

// Far more than an idle machine takes (milliseconds), so that only a figure
// that will not come within its bound fails.
inline constexpr std::chrono::seconds kSettleDeadline{60};

// Reads measure() until within(reading) holds, c has ended, or deadline
// has passed; returns the last reading. Whether it is within is the
// caller's to check, so that its expectation names the figures it reports.
template <class Measure, class Within>
auto SettleWithin(const ctx::Context& c, Measure&& measure, Within&& within,
                  std::chrono::steady_clock::duration deadline = kSettleDeadline)
    -> std::invoke_result_t<Measure&> {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto reading = measure();
  while (!within(reading) && !c.Done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reading = measure();
  }
  return reading;
}

// Whether the figure measure() reads comes to at most bound within
// kSettleDeadline (or before c ends); a failure names the figure (what)
// with its last reading and the bound.
template <class Measure>
::testing::AssertionResult SettlesAtMost(std::string_view what, Measure&& measure, double bound,
                                         const ctx::Context& c = ctx::Background()) {
  const auto last = SettleWithin(c, measure, [&](const auto& v) { return double(v) <= bound; });
  if (double(last) <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << " still " << double(last) << " against a bound of " << bound
         << (c.Done() ? std::string(" when the test's context ended")
                      : " after " + std::to_string(kSettleDeadline.count()) + " s");
}

}  // namespace vdktest
