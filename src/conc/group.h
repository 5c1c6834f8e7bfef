// Group owns a set of threads running tasks that may fail: it joins them
// all, keeps the first error any of them returned, and cancels its context
// on that first failure. It holds only what runs: a task's thread is joined
// soon after the task ends, so a group as long-lived as a connection costs
// what is live on it, not every task that has passed. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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
// A thread whose task has ended waits on nothing: one thread of the group's
// own (started with its first task, ended by Wait) joins the ended ones, as
// Wait does while it waits. So a group holds the threads of its running
// tasks, that one, and those still on their way out, however long any one
// of them takes to leave.
class Group {
 public:
  // The role of the group's own joining thread (ThreadRole); its tasks'
  // threads start under the caller's.
  static constexpr char kReaperThreadRole[] = "group reaper";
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
  // A running task's place: its thread, once Go has put it there.
  struct Slot {
    std::thread thread;
    bool placed = false;  // thread is set
    bool ended = false;   // the task ended before that: Go hands it over
  };
  // The thread's part once its task has ended: hands its own thread over
  // to be joined, and returns.
  void Ended(std::list<Slot>::iterator self);
  // The joining thread's loop: joins what ends until told to stop.
  void Reap();
  // Joins the ended threads taken from ended_; called with lock held, and
  // unlocks it while joining.
  void JoinEndedLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  // Signalled when a thread is handed over, a join is done, the last task
  // ends, or the joining thread is to stop.
  std::condition_variable changed_;
  std::list<Slot> live_;  // the tasks running, or being started
  // Threads whose task has ended, on their way out: to be joined.
  std::vector<std::thread> ended_;
  size_t joining_ = 0;  // taken out of ended_, being joined
  std::thread reaper_;  // joins ended_ while the group lives
  bool stop_reaper_ = false;
  errors::Error first_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
};

}  // namespace conc
