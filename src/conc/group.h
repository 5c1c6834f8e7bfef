// Group owns a set of threads running tasks that may fail: it joins them
// all, keeps the first error any of them returned, and cancels its context
// on that first failure. Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace conc {

// Tasks started with Go run on their own threads. The first task to fail
// cancels the group's context (when made with a parent context), so the
// others can stop early. Wait joins every thread, also those that tasks start
// while it waits, and returns the first error. The destructor cancels the
// group's context and joins: a Group never leaves a thread behind, and tasks
// that wait on its context are not left waiting for an owner that is gone.
class Group {
 public:
  Group() = default;
  // A group whose Context() ends when a task fails or Wait returns.
  explicit Group(const ctx::Context& parent);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() {
    if (cancel_) cancel_();
    JoinAll();
  }

  // Runs task on a new thread. When no thread can be started, the task
  // counts as failed with that error.
  void Go(std::function<errors::Status()> task);
  errors::Status Wait();
  const ctx::Context& Context() const { return ctx_; }

 private:
  void JoinAll();
  void Fail(const errors::Error& err);  // keeps the first error, cancels

  std::mutex mu_;
  std::vector<std::thread> threads_;
  errors::Error first_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
};

}  // namespace conc
