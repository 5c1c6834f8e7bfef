#include "conc/group.h"

#include "conc/thread.h"

namespace conc {

Group::Group(const ctx::Context& parent) {
  auto [c, cancel] = ctx::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

errors::Status Group::Go(std::function<errors::Status()> task) {
  errors::Error failed;
  {
    // Held until the thread is in its place: the task's end takes it out.
    std::lock_guard lock(mu_);
    auto self = live_.emplace(live_.end());
    auto t = StartThread([this, self, task = std::move(task)]() mutable {
      errors::Status st = task();
      // What the task holds goes with it, not with its thread.
      task = nullptr;
      if (!st) Fail(st.error());
      Ended(self);
    });
    if (t) {
      *self = std::move(*t);
      return {};
    }
    live_.erase(self);
    failed = errors::Errorf("starting a task: %w", t.error());
  }
  Fail(failed);
  return errors::Fail(failed);
}

void Group::Ended(std::list<std::thread>::iterator self) {
  std::thread before;
  {
    std::lock_guard lock(mu_);
    before = std::move(ended_);
    ended_ = std::move(*self);
    live_.erase(self);
    if (live_.empty()) none_live_.notify_all();
  }
  // That one has done all it does under the lock: it is returning.
  if (before.joinable()) before.join();
}

void Group::Fail(const errors::Error& err) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!first_) {
      first_ = err;
      first = true;
    }
  }
  // Unlocked: cancelling runs the context's callbacks, which may start tasks.
  if (first && cancel_) cancel_();
}

void Group::JoinAll() {
  // Tasks may start tasks: until none runs and the last to end is joined.
  // Each thread that ended joined the one before it, so the last is enough.
  for (;;) {
    std::thread last;
    {
      std::unique_lock lock(mu_);
      none_live_.wait(lock, [&] { return live_.empty(); });
      last = std::move(ended_);
    }
    if (!last.joinable()) return;
    last.join();
  }
}

errors::Status Group::Wait() {
  JoinAll();
  if (cancel_) cancel_();
  std::lock_guard lock(mu_);
  if (first_) return errors::Fail(first_);
  return {};
}

}  // namespace conc
