#include "conc/group.h"

#include "conc/thread.h"

namespace conc {

Group::Group(const ctx::Context& parent) {
  auto [c, cancel] = ctx::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

errors::Status Group::Go(std::function<errors::Status()> task) {
  std::list<Slot>::iterator self;
  {
    std::lock_guard lock(mu_);
    // Without it ended threads wait for Wait, taking nothing but their
    // stacks: a refusal here fails no task.
    if (!reaper_.joinable() && !stop_reaper_) {
      ThreadRole role(kReaperThreadRole);
      (void)StartThreadInto(reaper_, [this] { Reap(); });
    }
    self = live_.emplace(live_.end());
  }
  // Started unlocked: a start can take long on a loaded machine, and the
  // threads ending meanwhile must not queue behind it.
  auto t = StartThread([this, self, task = std::move(task)]() mutable {
    errors::Status st = task();
    // What the task holds goes with it, not with its thread.
    task = nullptr;
    if (!st) Fail(st.error());
    Ended(self);
  });
  errors::Error failed;
  // Counted before the task leaves live_, so that a Wait it lets return
  // sees it.
  if (!t) {
    failed = errors::Errorf("starting a task: %w", t.error());
    Fail(failed);
  }
  {
    std::lock_guard lock(mu_);
    if (t && !self->ended) {
      self->thread = std::move(*t);
      self->placed = true;
      return {};
    }
    // Its task has come and gone already, leaving its thread to us.
    if (t) ended_.push_back(std::move(*t));
    live_.erase(self);
  }
  changed_.notify_all();
  if (failed) return errors::Fail(failed);
  return {};
}

void Group::Ended(std::list<Slot>::iterator self) {
  {
    std::lock_guard lock(mu_);
    if (!self->placed) {
      // Go has yet to put this thread in its place; it hands it over then.
      self->ended = true;
      return;
    }
    ended_.push_back(std::move(self->thread));
    live_.erase(self);
  }
  // Unlocked: the group lives until this thread, now in ended_, is joined.
  changed_.notify_all();
}

void Group::JoinEndedLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> taken;
  taken.swap(ended_);
  joining_ += taken.size();
  lock.unlock();
  // Each has done all it does under the lock: it is returning.
  for (std::thread& t : taken) t.join();
  lock.lock();
  joining_ -= taken.size();
  changed_.notify_all();
}

void Group::Reap() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_reaper_ || !ended_.empty(); });
    if (stop_reaper_) return;
    JoinEndedLocked(lock);
  }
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
  // Tasks may start tasks: until none runs, every ended one is joined, and
  // the joining thread has stopped. Meanwhile this thread joins too.
  std::unique_lock lock(mu_);
  for (;;) {
    // A Wait beside this one that is stopping the joining thread is waited
    // for: the group is not done until that thread is.
    changed_.wait(
        lock, [&] { return !ended_.empty() || (live_.empty() && joining_ == 0 && !stop_reaper_); });
    if (!ended_.empty()) {
      JoinEndedLocked(lock);
      continue;
    }
    if (!reaper_.joinable()) return;
    // A task started meanwhile (by another thread) is joined here, the loop
    // seeing it live; none starts a joining thread while this one stops.
    stop_reaper_ = true;
    changed_.notify_all();
    std::thread reaper = std::move(reaper_);
    lock.unlock();
    reaper.join();
    lock.lock();
    stop_reaper_ = false;
    changed_.notify_all();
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
