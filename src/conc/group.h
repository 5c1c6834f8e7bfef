// Group owns a set of threads running tasks that may fail: it joins them
// all, keeps the first error any of them returned, and cancels its context
// on that first failure. It holds only what runs: a task's thread is joined
// soon after the task ends, so a group as long-lived as a connection costs
// what is live on it, not every task that has passed. Safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace conc {

// Tasks started with Go run on their own threads. The first task to fail
// cancels the group's context (when made with a parent context), so the
// others can stop early. Wait joins every thread, also those that tasks start
// while it waits, and returns the first error. The destructor cancels the
// group's context and joins: a Group never leaves a thread behind, and tasks
// that wait on its context are not left waiting for an owner that is gone.
// A task's thread is joined by the next task to end (or by Wait), so a
// group holds the threads of its running tasks and at most one more.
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

  // Runs task on a new thread. When no thread can be started the task is
  // not run, counts as failed with that error (ErrThreadNotStarted), and
  // the error is returned too, for the caller to fail what the task was for.
  errors::Status Go(std::function<errors::Status()> task);
  errors::Status Wait();
  const ctx::Context& Context() const { return ctx_; }

 private:
  void JoinAll();
  void Fail(const errors::Error& err);  // keeps the first error, cancels
  // The thread's part once its task has ended: takes its own thread out of
  // live_ into ended_, and joins the one that ended before it.
  void Ended(std::list<std::thread>::iterator self);

  std::mutex mu_;
  std::condition_variable none_live_;
  std::list<std::thread> live_;  // the threads of the tasks running
  // The thread of the task that ended last, which may still be returning:
  // joined by the next task to end, or by Wait. No other is kept.
  std::thread ended_;
  errors::Error first_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
};

}  // namespace conc
