// WaitGroup counts outstanding work: owners raise it before handing work
// out, workers lower it when done, and anyone may wait for it to reach
// zero, for ever or for a bounded time. All members are safe from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace conc {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative) to the counter and wakes the waiters
  // when it reaches zero. A counter below zero is a bug of the caller: the
  // process aborts.
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) std::abort();
    if (count_ == 0) zero_.notify_all();
  }
  void Done() { Add(-1); }

  // Blocks until the counter is zero.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

  // Blocks until the counter is zero or d has passed; true when it reached
  // zero. Nothing is left waiting after it returns.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, d, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace conc
