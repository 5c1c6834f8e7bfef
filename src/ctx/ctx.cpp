#include "ctx/ctx.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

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
  int efd = -1;       // made on first DoneFd()
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Id of the callback that runs right now, and who runs it, so that a
  // Registration reset from another thread waits for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_done;
  std::optional<TimePoint> deadline;
  Registration parent_reg;  // our callback on the parent's state

  ~State() {
    if (efd >= 0) ::close(efd);
  }

  void End(const errors::Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    if (efd >= 0) {
      uint64_t one = 1;
      // A full counter cannot happen: we write once.
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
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
      lock.lock();
      running_id = 0;
      running_done.notify_all();
    }
    // Children registered with us are gone from the map; our own
    // registration on the parent is no longer needed.
    Registration drop = std::move(parent_reg);
    lock.unlock();
  }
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
// deadline and is joined when the process exits.
class Timers {
 public:
  static Timers& Get() {
    static Timers t;
    return t;
  }

  void Add(TimePoint when, std::weak_ptr<State> s) {
    std::lock_guard lock(mu_);
    heap_.push(Entry{when, std::move(s)});
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_all();
  }

  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    TimePoint when;
    std::weak_ptr<State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<State> w = heap_.top().state;
      heap_.pop();
      lock.unlock();
      if (auto s = w.lock()) s->End(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  bool stopping_ = false;
  std::jthread thread_;
};

std::pair<Context, CancelFunc> NewCancellable(const Context& parent, bool inherit_cancel,
                                              std::optional<TimePoint> deadline) {
  auto state = std::make_shared<State>();
  std::shared_ptr<State> parent_state =
      (inherit_cancel && parent.node()) ? parent.node()->state : nullptr;
  if (inherit_cancel) {
    std::optional<TimePoint> pd = parent.Deadline();
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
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
  if (deadline) {
    if (Clock::now() >= *deadline) {
      state->End(DeadlineExceeded());
    } else {
      Timers::Get().Add(*deadline, state);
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
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  s->callbacks.erase(id_);
  // If the callback is running on another thread, wait for it so the caller
  // may free what it uses once Reset returns.
  if (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) {
    s->running_done.wait(lock, [&] { return s->running_id != id_; });
  }
  id_ = 0;
}

errors::Error Context::Err() const {
  if (!node_ || !node_->state) return errors::Error();
  std::lock_guard lock(node_->state->mu);
  return node_->state->err;
}

int Context::DoneFd() const {
  if (!node_ || !node_->state) return -1;
  State& s = *node_->state;
  std::lock_guard lock(s.mu);
  if (s.efd < 0) {
    s.efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.efd < 0) {
      // Out of descriptors: nothing sensible to poll on. Callers that poll a
      // negative fd only see the end through their own timeouts, so fail loud.
      std::abort();
    }
    if (s.err) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s.efd, &one, sizeof one);
    }
  }
  return s.efd;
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
  auto until = Clock::now() + d;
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
  return NewCancellable(parent, true, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> Detached(const Context& parent, Duration timeout) {
  return NewCancellable(parent, false, Clock::now() + timeout);
}

errors::Status Sleep(const Context& c, Duration d) {
  if (c.WaitFor(d)) return errors::Fail(c.Err());
  return {};
}

namespace detail {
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
