#include "ctx/ctx.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "sysfd/sysfd.h"

namespace ctx {

const errors::Error& Canceled() {
  static const errors::Error e = errors::New("context canceled");
  return e;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error e = errors::New("context deadline exceeded");
  return e;
}

namespace detail {

// The cancellation state of one cancellable context; value contexts share
// their nearest cancellable ancestor's state.
struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  errors::Error err;  // nil while live
  sysfd::Fd efd;      // made on first DoneFd()
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Id of the callback that runs right now, and who runs it, so that a
  // Registration reset from another thread waits for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_done;
  std::optional<TimePoint> deadline;
  uint64_t timer_id = 0;    // our entry in the deadline timer, 0 when none
  Registration parent_reg;  // our callback on the parent's state

  ~State();

  void End(const errors::Error& why);
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<State> state;  // nearest cancellable state, may be null
  const std::type_info* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

using detail::Node;
using detail::State;

namespace {

Registration Register(const std::shared_ptr<State>& s, std::function<void()> fn) {
  std::unique_lock lock(s->mu);
  if (s->err) {
    lock.unlock();
    fn();
    return Registration();
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  return Registration(s, id);
}

// One thread ends contexts whose deadline passes. It starts with the first
// deadline and is joined when the process exits. An entry leaves when its
// context ends for any reason, so short-lived contexts with long deadlines
// (a timeout per request) do not pile up here.
class Timers {
 public:
  // The instance, or null once it is destroyed at exit (a context made by
  // a later destructor then has no deadline timer).
  static Timers* Get() {
    if (gone_.load(std::memory_order_acquire)) return nullptr;
    static Timers t;
    return &t;
  }

  // Returns the entry's id for Remove. Fails when the timer thread cannot
  // be started (the process is out of threads): nothing is added then.
  errors::Result<uint64_t> Add(TimePoint when, std::weak_ptr<State> s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      conc::ThreadRole role(kTimerThreadRole);
      if (auto st = conc::StartThreadInto(thread_, [this] { Run(); }); !st)
        return errors::Fail(errors::Errorf("starting the deadline timer: %w", st.error()));
    }
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(s));
    cv_.notify_all();
    return id;
  }

  // Forgets the entry; nothing when it has fired already.
  static void Remove(TimePoint when, uint64_t id) {
    // The entry exists only if Get() ran, and during exit the instance may
    // be gone already.
    Timers* t = live_.load(std::memory_order_acquire);
    if (t == nullptr) return;
    std::lock_guard lock(t->mu_);
    t->entries_.erase(Key{when, id});
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  ~Timers() {
    live_.store(nullptr, std::memory_order_release);
    gone_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  Timers() { live_.store(this, std::memory_order_release); }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint when = entries_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<State> w = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      if (auto s = w.lock()) s->End(DeadlineExceeded());
      lock.lock();
    }
  }

  static inline constinit std::atomic<Timers*> live_{nullptr};
  static inline constinit std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<State>> entries_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::jthread thread_;
};

// now + d, saturating: a huge timeout means no practical deadline rather
// than an overflow into the past.
TimePoint After(Duration d) { return duration::SaturatingAdd(Clock::now(), d); }

}  // namespace

State::~State() {
  // Dropped without its cancel function: its deadline entry goes too.
  if (timer_id != 0) Timers::Remove(*deadline, timer_id);
}

void State::End(const errors::Error& why) {
  std::unique_lock lock(mu);
  if (err) return;
  err = why;
  if (efd) {
    uint64_t one = 1;
    // A full counter cannot happen: we write once.
    [[maybe_unused]] ssize_t n = ::write(efd.get(), &one, sizeof one);
  }
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    running_id = id;
    running_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    // Its captures die unlocked too: they may own a context or registration
    // whose destruction comes back to this state.
    fn = nullptr;
    lock.lock();
    running_id = 0;
    running_done.notify_all();
  }
  uint64_t timer = std::exchange(timer_id, 0);
  std::optional<TimePoint> when = deadline;
  // Children registered with us are gone from the map; our own
  // registration on the parent is no longer needed.
  Registration drop = std::move(parent_reg);
  lock.unlock();
  if (timer != 0) Timers::Remove(*when, timer);
}

namespace {

std::pair<Context, CancelFunc> NewCancellable(const Context& parent, bool inherit_cancel,
                                              std::optional<TimePoint> deadline) {
  // The end of the clock is no deadline: reporting it would make callers
  // compute timeouts from it, and overflow.
  if (deadline == TimePoint::max()) deadline.reset();
  auto state = std::make_shared<State>();
  std::shared_ptr<State> parent_state =
      (inherit_cancel && parent.node()) ? parent.node()->state : nullptr;
  std::optional<TimePoint> inherited;
  if (inherit_cancel) {
    std::optional<TimePoint> pd = parent.Deadline();
    if (pd && (!deadline || *pd <= *deadline)) deadline = inherited = pd;
  }
  state->deadline = deadline;

  auto node = std::make_shared<Node>();
  node->parent = parent.node();
  node->state = state;
  Context child(node);

  if (parent_state) {
    std::weak_ptr<State> weak = state;
    std::weak_ptr<State> pweak = parent_state;
    Registration reg = Register(parent_state, [weak, pweak] {
      auto s = weak.lock();
      auto p = pweak.lock();
      if (s && p) {
        errors::Error why;
        {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        s->End(why);
      }
    });
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_reg = std::move(reg);
  }
  if (deadline && Clock::now() >= *deadline) {
    state->End(DeadlineExceeded());
  } else if (deadline && deadline != inherited) {
    // An inherited deadline needs no timer of its own: the ancestor that set
    // it ends, and ends us with it.
    if (Timers* timers = Timers::Get()) {
      auto added = timers->Add(*deadline, state);
      if (!added) {
        // A deadline nobody would enforce must not pass for none: the
        // context ends now with the reason.
        state->End(added.error());
        return {child, [] {}};
      }
      const uint64_t id = *added;
      std::unique_lock lock(state->mu);
      if (state->err) {
        // Ended (by the parent) before the entry was recorded.
        lock.unlock();
        Timers::Remove(*deadline, id);
      } else {
        state->timer_id = id;
      }
    }
  }
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(Canceled());
  };
  return {child, cancel};
}

}  // namespace

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  auto s = state_.lock();
  state_.reset();
  uint64_t id = std::exchange(id_, 0);
  if (!s || id == 0) return;
  std::unique_lock lock(s->mu);
  // Destroyed after unlocking: the callback's captures may own a context or
  // registration whose destruction comes back to this state.
  auto unused = s->callbacks.extract(id);
  // If the callback is running on another thread, wait for it so the caller
  // may free what it uses once Reset returns.
  if (s->running_id == id && s->running_thread != std::this_thread::get_id()) {
    s->running_done.wait(lock, [&] { return s->running_id != id; });
  }
  lock.unlock();
}

errors::Error Context::Err() const {
  if (!node_ || !node_->state) return errors::Error();
  std::lock_guard lock(node_->state->mu);
  return node_->state->err;
}

errors::Result<int> Context::DoneFd() const {
  if (!node_ || !node_->state) return -1;
  State& s = *node_->state;
  std::lock_guard lock(s.mu);
  if (!s.efd) {
    s.efd = sysfd::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Out of descriptors: a caller that polled -1 would never see the end.
    if (!s.efd) return errors::Fail(errors::SyscallErrno("eventfd", errno));
    if (s.err) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s.efd.get(), &one, sizeof one);
    }
  }
  return s.efd.get();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!node_ || !node_->state) return std::nullopt;
  std::lock_guard lock(node_->state->mu);
  return node_->state->deadline;
}

const void* Context::FindValue(const std::type_info& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key != nullptr && *n->key == key) return n->value.get();
  }
  return nullptr;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->state) return Registration();
  return Register(node_->state, std::move(fn));
}

bool Context::WaitFor(Duration d) const {
  if (!node_ || !node_->state) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = After(d);
  State& s = *node_->state;
  std::mutex m;
  std::condition_variable cv;
  bool woke = false;
  Registration reg = OnDone([&] {
    std::lock_guard l(m);
    woke = true;
    cv.notify_all();
  });
  std::unique_lock l(m);
  cv.wait_until(l, until, [&] { return woke; });
  l.unlock();
  reg.Reset();
  std::lock_guard lock(s.mu);
  return !s.err.IsNil();
}

void Context::Wait() const {
  if (!node_ || !node_->state) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancellable(parent, true, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return NewCancellable(parent, true, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return NewCancellable(parent, true, After(timeout));
}

std::pair<Context, CancelFunc> Detached(const Context& parent, Duration timeout) {
  return NewCancellable(parent, false, After(timeout));
}

errors::Status Sleep(const Context& c, Duration d) {
  if (c.WaitFor(d)) return errors::Fail(c.Err());
  return {};
}

namespace detail {
size_t RegisteredCallbacks(const Context& c) {
  if (!c.node() || !c.node()->state) return 0;
  std::lock_guard lock(c.node()->state->mu);
  return c.node()->state->callbacks.size();
}
size_t PendingTimers() {
  Timers* t = Timers::Get();
  return t ? t->Pending() : 0;
}

Context WithValueImpl(const Context& parent, const std::type_info& key,
                      std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node();
  node->state = parent.node() ? parent.node()->state : nullptr;
  node->key = &key;
  node->value = std::move(value);
  return Context(node);
}
}  // namespace detail

}  // namespace ctx
