// Chan<T>: a closeable queue between threads, unbuffered (a send waits for
// its receiver) or bounded (a send waits for room). Receiving or sending can
// race a context, which is the select the program needs: a channel operation
// or the end of the operation's context, whichever comes first.
// All members are safe from any thread; a Chan is shared by reference (keep
// it in a shared_ptr when its users' lifetimes differ).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace conc {

// Send on a closed channel, or receive on a closed and drained one.
const errors::Error& ErrClosed();  // "channel closed"

template <class T>
class Chan {
 public:
  // capacity 0: unbuffered.
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Delivers v. Unbuffered: returns once a receiver has taken it. Fails with
  // ErrClosed when the channel is (or gets) closed before v was taken, or with
  // the context's error when it ends first; v is then not delivered.
  errors::Status Send(const ctx::Context& c, T v) {
    ctx::Registration reg = c.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    size_t limit = cap_ == 0 ? 1 : cap_;
    // Unbuffered senders also wait for the slot so only one value is parked.
    cv_.wait(lock, [&] { return closed_ || c.Done() || q_.size() < limit; });
    if (closed_) return errors::Fail(ErrClosed());
    if (c.Done()) return errors::Fail(c.Err());
    q_.push_back(std::move(v));
    uint64_t mine = ++sent_;
    cv_.notify_all();
    if (cap_ > 0) return {};
    cv_.wait(lock, [&] { return taken_ >= mine || closed_ || c.Done(); });
    if (taken_ >= mine) return {};
    // Not taken: withdraw it. It is the only parked value, at the back.
    q_.pop_back();
    --sent_;
    cv_.notify_all();
    if (closed_) return errors::Fail(ErrClosed());
    return errors::Fail(c.Err());
  }

  // Send without a context. False when the channel is closed.
  bool Send(T v) { return Send(ctx::Background(), std::move(v)).has_value(); }

  // Delivers v when a buffered channel has room now. False, dropping v,
  // when it is full or closed, and always for an unbuffered channel (whose
  // send has to wait for its receiver).
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || cap_ == 0 || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    ++sent_;
    cv_.notify_all();
    return true;
  }

  // Takes the next value. Fails with ErrClosed once the channel is closed and
  // drained, or with the context's error when it ends first.
  errors::Result<T> Recv(const ctx::Context& c) {
    ctx::Registration reg = c.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || c.Done(); });
    if (!q_.empty()) return Pop();
    if (closed_) return errors::Fail(ErrClosed());
    return errors::Fail(c.Err());
  }

  // Blocks for the next value; nullopt once closed and drained.
  std::optional<T> Recv() {
    auto r = Recv(ctx::Background());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // A value if one is ready now (a parked unbuffered send counts).
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (q_.empty()) return std::nullopt;
    return Pop();
  }

  // Closes the channel: blocked senders fail, receivers drain what is
  // buffered and then see ErrClosed. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  T Pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace conc
