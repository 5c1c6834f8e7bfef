#include "local/helper/events.h"

namespace local::helper {

errors::Status EventHandoff::Send(const ctx::Context& c, ::helper::WatchEvent ev) {
  auto offer = std::make_shared<Offer>();
  offer->ev = std::move(ev);
  {
    // Woken under the lock, so that a watcher that unsubscribed is never
    // called afterwards.
    std::lock_guard lk(mu_);
    offers_.push_back(offer);
    for (auto& [id, w] : subs_) w();
  }
  // Declared before the lock so that it is reset after the lock is gone:
  // its callback takes the lock.
  ctx::Registration ended = c.OnDone([this] {
    std::lock_guard lk(mu_);
    taken_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  taken_cv_.wait(lk, [&] { return offer->taken || c.Done(); });
  if (offer->taken) return {};
  offers_.remove(offer);
  return errors::Fail(c.Err());
}

std::optional<::helper::WatchEvent> EventHandoff::TryTake() {
  std::lock_guard lk(mu_);
  if (offers_.empty()) return std::nullopt;
  std::shared_ptr<Offer> offer = offers_.front();
  offers_.pop_front();
  offer->taken = true;
  taken_cv_.notify_all();
  return std::move(offer->ev);
}

std::shared_ptr<void> EventHandoff::Subscribe(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_sub_++;
  subs_[id] = std::move(wake);
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard lk(mu_);
    subs_.erase(id);
  });
}

}  // namespace local::helper
