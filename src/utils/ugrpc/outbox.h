// The sending side of a stream call, on a task of its own. The RPC
// library's synchronous write waits until the message has been framed (and,
// with the peer's window spent, until the peer reads): a relay that wrote
// each block itself would stop reading its source for every block. Send
// queues the message instead and returns; the task writes the queue in
// order, every message that has others queued behind it with the buffer
// hint, so a run of messages leaves in few frames and the last of a run is
// flushed at once. Nothing waits for more data: a lone message goes out as
// soon as it is queued.
//
// The queue is bounded (limit bytes of encoded messages): a peer that stops
// reading fills the window, then the library, then the queue, and Send then
// waits, so memory never grows with the bytes carried. Urgent messages
// (answers a reader owes the peer) go ahead of the queued ones and do not
// wait for room behind them.
//
// Threads: Send, SendUrgent, CloseSend, Flush and Stop from any thread. The
// owner ends the call (TryCancel) before Stop when a write may be blocked in
// the library, and Stops the outbox before the call is destroyed.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "errors/errors.h"

namespace utils::ugrpc {

// Bytes of queued messages past which Send waits: room for a few dozen
// relay blocks in flight, small beside the windows behind it.
inline constexpr size_t kOutboxBytes = 256 * 1024;
// Urgent messages queued at once past which SendUrgent waits: a peer that
// asks this many questions without reading an answer is stalled anyway.
inline constexpr size_t kOutboxUrgent = 64;

template <class W>
class Outbox {
 public:
  // Writes one message; false once the call has ended.
  using WriteFn = std::function<bool(const W&, grpc::WriteOptions)>;
  // Half-closes the sending side; false once the call has ended.
  using HalfCloseFn = std::function<bool()>;

  // Starts the task. Fails when no thread can be had.
  static errors::Result<std::unique_ptr<Outbox>> Start(WriteFn write, HalfCloseFn half_close,
                                                       size_t limit = kOutboxBytes) {
    std::unique_ptr<Outbox> o(new Outbox(std::move(write), std::move(half_close), limit));
    try {
      o->task_ = std::thread([p = o.get()] { p->Run(); });
    } catch (const std::system_error& e) {
      return errors::Fail(errors::Errorf("cannot start a stream's sending task: %s", e.what()));
    }
    return o;
  }

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { Stop(); }

  enum class Outcome {
    kQueued,
    kFailed,  // a write or the half-close failed: the call has ended
    kClosed,  // after CloseSend or Stop
  };

  // Queues msg behind the queued messages, waiting while limit bytes or more
  // are queued. Not queued when the sending side has ended.
  Outcome Send(W msg) { return Queue(std::move(msg), false); }
  // Queues msg ahead of the ordinary messages not yet written, without
  // waiting for room behind them.
  Outcome SendUrgent(W msg) { return Queue(std::move(msg), true); }

  // Queues the half-close behind every queued message; later sends are
  // refused. kFailed when the call has ended already, kClosed when the
  // half-close was queued before.
  Outcome CloseSend() {
    std::lock_guard lk(mu_);
    if (failed_) return Outcome::kFailed;
    if (closed_) return Outcome::kClosed;
    closed_ = true;
    queue_.push_back(Item{std::nullopt, 0});
    cv_.notify_all();
    return Outcome::kQueued;
  }

  // Waits until every queued message (and a queued half-close) has been
  // handed to the library; false when the sending side ended first.
  bool Flush() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || stopped_ || (Empty() && !writing_); });
    return !failed_ && !stopped_;
  }

  // Ends the task; queued messages are dropped and waiting senders return.
  // Idempotent.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    std::lock_guard jl(join_mu_);
    if (task_.joinable()) task_.join();
  }

  bool Failed() const {
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  struct Item {
    std::optional<W> msg;  // none: the half-close
    size_t bytes;
  };

  Outbox(WriteFn write, HalfCloseFn half_close, size_t limit)
      : write_(std::move(write)), half_close_(std::move(half_close)), limit_(limit) {}

  bool Empty() const { return queue_.empty() && urgent_.empty(); }

  Outcome Queue(W msg, bool urgent) {
    const size_t bytes = msg.ByteSizeLong();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return failed_ || closed_ || stopped_ ||
             (urgent ? urgent_.size() < kOutboxUrgent : queued_ < limit_);
    });
    if (failed_) return Outcome::kFailed;
    if (closed_ || stopped_) return Outcome::kClosed;
    (urgent ? urgent_ : queue_).push_back(Item{std::move(msg), bytes});
    if (!urgent) queued_ += bytes;
    cv_.notify_all();
    return Outcome::kQueued;
  }

  void Run() {
    for (;;) {
      Item item;
      bool more = false;
      bool counted = false;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || !Empty(); });
        if (stopped_) break;
        std::deque<Item>& from = urgent_.empty() ? queue_ : urgent_;
        counted = &from == &queue_;
        item = std::move(from.front());
        from.pop_front();
        more = !Empty();
        writing_ = true;
      }
      bool ok = true;
      if (item.msg) {
        grpc::WriteOptions opts;
        // More is queued: the library may hold this one until the next.
        if (more) opts.set_buffer_hint();
        ok = write_(*item.msg, opts);
      } else if (half_close_) {
        ok = half_close_();
      }
      std::lock_guard lk(mu_);
      writing_ = false;
      if (counted) queued_ -= item.bytes;
      if (!ok) {
        failed_ = true;
        queue_.clear();
        urgent_.clear();
        queued_ = 0;
      }
      cv_.notify_all();
      if (!ok || !item.msg) break;
    }
    std::lock_guard lk(mu_);
    // A half-close or a failure ends the sending side; what is left is
    // never written.
    if (!failed_) closed_ = true;
    queue_.clear();
    urgent_.clear();
    queued_ = 0;
    done_ = true;
    cv_.notify_all();
  }

  const WriteFn write_;
  const HalfCloseFn half_close_;
  const size_t limit_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::deque<Item> urgent_;
  size_t queued_ = 0;  // bytes in queue_
  bool writing_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool stopped_ = false;
  bool done_ = false;

  std::mutex join_mu_;
  std::thread task_;
};

}  // namespace utils::ugrpc
