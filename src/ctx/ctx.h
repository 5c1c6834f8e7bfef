// Contexts carry cancellation, a deadline and typed values through every
// operation that may wait. A Context is an immutable, cheaply copied handle;
// children see their parent's values and end when it ends. Cancellation is
// observable three ways: Err() (nil until done), a callback (OnDone), and a
// file descriptor (DoneFd) that becomes readable once done, so blocking I/O
// can poll on it beside its socket. All members are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "duration/duration.h"
#include "errors/errors.h"

namespace ctx {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Err() of a context ended by its cancel function, and of one whose deadline
// passed. Compare with errors::Is.
const errors::Error& Canceled();          // "context canceled"
const errors::Error& DeadlineExceeded();  // "context deadline exceeded"

namespace detail {
struct Node;
struct State;
}  // namespace detail

// Unregisters an OnDone callback when destroyed (or on Reset). After Reset
// returns, the callback is not running and will not run, so what it uses may
// be freed; a callback running on another thread is waited for. Reset may be
// called from inside a callback (its own or another's): on the thread that
// runs the callback it does not wait.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept { *this = std::move(o); }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context() = default;

  // Nil while the context is live; Canceled() or DeadlineExceeded() after.
  errors::Error Err() const;
  // True once the context is done.
  bool Done() const { return !Err().IsNil(); }

  // A descriptor that polls readable once the context is done, or -1 for a
  // context that can never end (polling ignores negative descriptors). It
  // belongs to the context: do not read or close it. Made on first use; fails
  // with the system error ("eventfd: too many open files") when the process
  // is out of descriptors, and then fails again on the next call.
  errors::Result<int> DoneFd() const;

  // The earliest deadline of this context and its ancestors; none when no
  // deadline was set, or only one too far away for the clock.
  std::optional<TimePoint> Deadline() const;

  // The value stored under Key by WithValue in this context or an ancestor,
  // or null. Key is a tag type with a member `using Type = ...;`.
  template <class Key>
  const typename Key::Type* Value() const;

  // Runs fn once the context is done: at once on this thread when it is done
  // already, else on the thread that ends it (the canceller, the deadline
  // timer, or whoever ends an ancestor). fn must not block; it may cancel
  // contexts, register or reset callbacks, and its captures may own contexts.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context is done or d has passed; true when done. Any
  // duration type; a huge one waits for the end only.
  bool WaitFor(Duration d) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitFor(duration::Saturate(d));
  }
  // Blocks until the context is done. Never returns for the background.
  void Wait() const;

  // For the constructors below.
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  const std::shared_ptr<const detail::Node>& node() const { return node_; }

 private:
  const void* FindValue(const std::type_info& key) const;
  std::shared_ptr<const detail::Node> node_;
};

inline Context Background() { return Context(); }

// Ends the context it came from with Canceled(). Idempotent; safe from any
// thread. The context's resources are freed when it ends, so call it once the
// work is done even when nothing needs cancelling.
using CancelFunc = std::function<void()>;

// Children of parent: they end when it ends, when their cancel function is
// called, or when their deadline passes (the earlier of their own and the
// parent's). Timeouts of any duration type are accepted; one too large for
// the clock (TimePoint::max() as a deadline) means no deadline of their own.
// Never fails: when no thread can be started to enforce a deadline, the
// child is returned already ended with that error ("starting the deadline
// timer: resource temporarily unavailable").
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The role of that thread's start (conc::ThreadRole).
inline constexpr char kTimerThreadRole[] = "deadline timer";
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> timeout) {
  return WithTimeout(parent, duration::Saturate(timeout));
}

// A context with the parent's values that ignores the parent's cancellation
// and deadline, ending only by its own cancel function or after timeout
// (clean-up work that must run although the operation was cancelled).
std::pair<Context, CancelFunc> Detached(const Context& parent, Duration timeout);
template <class Rep, class Period>
std::pair<Context, CancelFunc> Detached(const Context& parent,
                                        std::chrono::duration<Rep, Period> timeout) {
  return Detached(parent, duration::Saturate(timeout));
}

template <class Key>
Context WithValue(const Context& parent, typename Key::Type value);

// Sleeps for d; returns the context's error if it ends first.
errors::Status Sleep(const Context& c, Duration d);
template <class Rep, class Period>
errors::Status Sleep(const Context& c, std::chrono::duration<Rep, Period> d) {
  return Sleep(c, duration::Saturate(d));
}

// ---- implementation ----

namespace detail {
// For tests: callbacks registered on c's cancellation state, and deadlines
// waiting in the timer.
size_t RegisteredCallbacks(const Context& c);
size_t PendingTimers();

Context WithValueImpl(const Context& parent, const std::type_info& key,
                      std::shared_ptr<const void> value);
}  // namespace detail

template <class Key>
const typename Key::Type* Context::Value() const {
  return static_cast<const typename Key::Type*>(FindValue(typeid(Key)));
}

template <class Key>
Context WithValue(const Context& parent, typename Key::Type value) {
  using T = typename Key::Type;
  return detail::WithValueImpl(parent, typeid(Key), std::make_shared<const T>(std::move(value)));
}

}  // namespace ctx
