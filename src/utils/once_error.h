// OnceError keeps the first of the errors that concurrent tasks report, so
// an owner learns what ended a group of tasks first rather than what
// failed last. Safe from any number of threads: readers never block, and
// only a save that finds no error yet takes the lock. Not copyable.
#pragma once

#include <atomic>
#include <mutex>

#include "errors/errors.h"

namespace utils {

class OnceError {
 public:
  OnceError() = default;
  OnceError(const OnceError&) = delete;
  OnceError& operator=(const OnceError&) = delete;

  // The saved error, or nil.
  errors::Error If() const { return set_.load(std::memory_order_acquire) ? err_ : errors::Error(); }

  // Saves err unless an error is saved already; returns the saved one.
  // err must not be nil.
  errors::Error Return(const errors::Error& err) {
    if (set_.load(std::memory_order_acquire)) return err_;
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return err_;
    err_ = err;  // written once, before set_ publishes it
    set_.store(true, std::memory_order_release);
    return err_;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> set_{false};
  errors::Error err_;
};

}  // namespace utils
