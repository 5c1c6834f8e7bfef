// Once runs a function at most once, however many threads call Do; callers
// that arrive while it runs wait for it to finish. Group owns a set of
// threads, joins them all, and keeps the first error any of them returned.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace conc {

class Once {
 public:
  void Do(const std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (done_) return;
    fn();
    done_ = true;
  }
  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

// Tasks started with Go run on their own threads. The first task to fail
// cancels the group's context (when made with WithContext), so the others can
// stop early. Wait joins every thread and returns the first error. The
// destructor joins too: a Group never leaves a thread behind.
class Group {
 public:
  Group() = default;
  // A group whose Context() ends when a task fails or Wait returns.
  explicit Group(const ctx::Context& parent);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { JoinAll(); }

  void Go(std::function<errors::Status()> task);
  errors::Status Wait();
  const ctx::Context& Context() const { return ctx_; }

 private:
  void JoinAll();

  std::mutex mu_;
  std::vector<std::thread> threads_;
  errors::Error first_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
};

}  // namespace conc
