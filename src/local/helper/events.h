// helperEvents: how the helper's own work hands a watch event (a modal
// error, a terminal request, the start of a login) to the desktop app. The
// hand-over has no room: a sender waits until one Watch call takes its
// event, or until the sender's context ends, and then the event is gone.
// Nothing is kept for later watchers. Each event reaches exactly one Watch
// call; the events of one sender are taken in the order it sent them.
//
// Threads: any number of senders and Watch calls at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "helper.pb.h"

namespace local::helper {

class EventHandoff {
 public:
  EventHandoff() = default;
  EventHandoff(const EventHandoff&) = delete;
  EventHandoff& operator=(const EventHandoff&) = delete;

  // Offers ev and waits until a watcher takes it; fails with c's error
  // (the offer withdrawn) when c ends first.
  errors::Status Send(const ctx::Context& c, ::helper::WatchEvent ev);
  // The oldest event on offer, now taken; none when nothing is offered.
  std::optional<::helper::WatchEvent> TryTake();

  // Calls wake (under this hand-over's lock: it must not block or call back
  // in here) each time an event is offered, for as long as the returned
  // handle lives.
  [[nodiscard]] std::shared_ptr<void> Subscribe(std::function<void()> wake);

 private:
  struct Offer {
    ::helper::WatchEvent ev;
    bool taken = false;
  };
  std::mutex mu_;
  std::condition_variable taken_cv_;
  std::list<std::shared_ptr<Offer>> offers_;
  uint64_t next_sub_ = 0;
  std::map<uint64_t, std::function<void()>> subs_;
};

}  // namespace local::helper
