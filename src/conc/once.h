// Once runs a function at most once, however many threads call Do; callers
// that arrive while it runs wait for it to finish.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace conc {

// fn runs under Once's lock, so fn must not call Do of the same Once. If fn
// throws, the exception reaches its caller and Once is not done: the next
// Do runs fn again.
class Once {
 public:
  void Do(const std::function<void()>& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    fn();
    done_.store(true, std::memory_order_release);
  }
  // Never blocks, also not while fn runs.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace conc
