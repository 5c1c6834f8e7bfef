#include "conc/event.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>

namespace conc {

Event::Event() { std::tie(fired_, fire_) = ctx::WithCancel(ctx::Background()); }

void Event::Fire() { fire_(); }

errors::Status Event::Wait(const ctx::Context& c) const {
  if (Fired()) return {};
  // Either end wakes the waiter; the registrations are reset before the
  // locals they use go away.
  std::mutex mu;
  std::condition_variable cv;
  auto wake = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  ctx::Registration on_fire = fired_.OnDone(wake);
  ctx::Registration on_end = c.OnDone(wake);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return Fired() || c.Done(); });
  }
  on_fire.Reset();
  on_end.Reset();
  if (Fired()) return {};
  return errors::Fail(c.Err());
}

}  // namespace conc
