// The Watch call: one wait over the call's end, helper events, the task
// manager's change signal and the call's own watch of the state file.
#include "local/state/watch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "conc/thread.h"
#include "local/helper/helper.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "svc/helper/helper.h"

namespace local::helper {

namespace {

// Where the sources of one Watch call report that something may be ready.
// Each report bumps a counter; the call waits for the counter to move.
class Mailbox {
 public:
  uint64_t Seen() {
    std::lock_guard lk(mu_);
    return gen_;
  }
  void Wake() {
    std::lock_guard lk(mu_);
    ++gen_;
    cv_.notify_all();
  }
  void WaitAfter(uint64_t seen) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gen_ != seen; });
  }
  // A save of the state file; returns when the call took it or work ended,
  // so that each save is one update, taken in turn.
  void PostSave(const ctx::Context& work) {
    std::unique_lock lk(mu_);
    ++saves_;
    ++gen_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return saves_ == 0 || work.Done(); });
  }
  bool TakeSave() {
    std::lock_guard lk(mu_);
    if (saves_ == 0) return false;
    --saves_;
    cv_.notify_all();
    return true;
  }
  void CloseStateWatch() {
    std::lock_guard lk(mu_);
    state_watch_closed_ = true;
    ++gen_;
    cv_.notify_all();
  }
  bool StateWatchClosed() {
    std::lock_guard lk(mu_);
    return state_watch_closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  int saves_ = 0;
  bool state_watch_closed_ = false;
};

::helper::WatchEvent Update(::helper::WatchEventType type) {
  ::helper::WatchEvent ev;
  ev.set_event_type(type);
  return ev;
}

}  // namespace

errors::Status HelperService::Watch(Agent_WatchServer& stream) {
  const slog::Logger log = slog::Default();
  const ctx::Context& c = stream.Context();
  log.Debug("Helper: Event Watcher Starting");
  auto watch = local::state::Watcher(c);
  if (!watch) {
    log.Error("Helper: Failed establish state watcher", logfields::Error(watch.error()));
    return errors::Fail(watch.error());
  }
  auto events = (*watch)->Events();
  if (!events) {
    log.Error("Helper: Failed establish state watcher", logfields::Error(events.error()));
    return errors::Fail(events.error());
  }
  std::shared_ptr<conc::Chan<local::state::Event>> saves = std::move(*events);

  Mailbox mb;
  auto [work, cancel] = ctx::WithCancel(c);
  ctx::Registration work_ended = work.OnDone([&mb] { mb.Wake(); });
  auto drain = conc::StartThread([&, work = work] {
    for (;;) {
      if (!saves->Recv(work)) break;
      mb.PostSave(work);
    }
    mb.CloseStateWatch();
  });
  if (!drain) {
    cancel();
    return errors::Fail(errors::Errorf("helper: starting the state watch: %w", drain.error()));
  }
  std::shared_ptr<void> offered = helper_events_.Subscribe([&mb] { mb.Wake(); });

  errors::Status result;
  for (;;) {
    // A fresh signal before every wait: changes made while an event was
    // being sent are not reported by this call.
    std::shared_ptr<conc::Event> signal = task_manager_->Updated();
    ctx::Registration fired = signal->AsContext().OnDone([&mb] { mb.Wake(); });
    std::optional<::helper::WatchEvent> ev;
    for (;;) {
      const uint64_t seen = mb.Seen();
      if (c.Done()) break;
      if ((ev = helper_events_.TryTake())) break;
      if (signal->Fired()) {
        ev = Update(::helper::WET_TASKS_UPDATE);
        break;
      }
      if (mb.TakeSave()) {
        ev = Update(::helper::WET_ACCOUNTS_UPDATE);
        break;
      }
      if (mb.StateWatchClosed()) break;
      mb.WaitAfter(seen);
    }
    if (!ev) break;  // the call ended or the state watch stopped: success
    if (auto st = stream.Send(*ev); !st) {
      log.Error("Helper: watch send of event failed", logfields::Error(st.error()),
                slog::String("event", ev->ShortDebugString()));
      result = st;
      break;
    }
  }
  offered.reset();
  cancel();
  drain->join();
  return result;
}

errors::Status HelperService::sendToWatcher(const ctx::Context& c, ::helper::WatchEvent ev) {
  const slog::Logger log = slog::Default();
  const std::string kind = ::helper::WatchEventType_Name(ev.event_type());
  log.Debug("Sending event to watcher", slog::String("we", kind));
  if (auto st = helper_events_.Send(c, std::move(ev)); !st) return st;
  log.Debug("Sent event to watcher", slog::String("we", kind));
  return {};
}

errors::Status HelperService::sendError(const ctx::Context& c,
                                        const ::helper::ModalErrorPayload& payload) {
  slog::Default().Debug("Sending error to watcher",
                        slog::String("error", payload.ShortDebugString()));
  auto ev = svc::helper::AsWatchEvent(payload);
  if (!ev) return errors::Fail(ev.error());
  return sendToWatcher(c, std::move(*ev));
}

errors::Status HelperService::ModalError(const ctx::Context& c, const std::string& title,
                                         const std::string& message) {
  ::helper::ModalErrorPayload p;
  p.set_error_type(::helper::MET_ERROR);
  p.set_title(title);
  p.set_body(message);
  return sendError(c, p);
}

}  // namespace local::helper
