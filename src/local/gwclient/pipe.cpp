#include "local/gwclient/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "stream/stream.h"

namespace local::gwclient {

namespace {

// The bytes a buffered direction holds: written, not yet read, in order.
class Ring {
 public:
  explicit Ring(size_t cap) : data_(cap) {}
  size_t Size() const { return size_; }
  size_t Room() const { return data_.size() - size_; }
  // Appends what fits of p; how much.
  size_t Put(ssh::ByteView p) {
    const size_t n = std::min(p.size(), Room());
    const size_t at = (head_ + size_) % data_.size();
    const size_t first = std::min(n, data_.size() - at);
    std::memcpy(data_.data() + at, p.data(), first);
    std::memcpy(data_.data(), p.data() + first, n - first);
    size_ += n;
    return n;
  }
  // Takes up to out's size from the front; how much.
  size_t Take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), size_);
    const size_t first = std::min(n, data_.size() - head_);
    std::memcpy(out.data(), data_.data() + head_, first);
    std::memcpy(out.data() + first, data_.data(), n - first);
    head_ = (head_ + n) % data_.size();
    size_ -= n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0, size_ = 0;
};

// The shared state of both ends: one pending write per unbuffered
// direction, the bytes waiting in a buffered one.
struct Shared {
  std::mutex mu;
  // Per direction (index = writing end), so that a waiter is woken only for
  // what it waits on: its reader for bytes, its writer for the last of them
  // taken. A reader taking a large write in small pieces then costs the
  // writer no wake-up per piece.
  std::condition_variable readable[2];
  std::condition_variable drained[2];
  bool closed[2] = {false, false};  // by end
  // Per direction (index = writing end): the pieces of the write under way,
  // the one being read and how much of it is read, and the bytes not yet
  // read in all.
  std::span<const ssh::ByteView> pieces[2];
  size_t piece[2] = {0, 0};
  size_t off[2] = {0, 0};
  size_t left[2] = {0, 0};
  std::mutex write_mu[2];  // one writer per end at a time
  // Per direction (index = writing end): its buffer, if it has one; then a
  // write returns once all of it is in the buffer, and drained means room.
  std::unique_ptr<Ring> ring[2];
};

// A close or an ended context concerns every waiter.
void WakeAllLocked(Shared& s) {
  for (int i = 0; i < 2; i++) {
    s.readable[i].notify_all();
    s.drained[i].notify_all();
  }
}

class End final : public PipeEnd {
 public:
  End(std::shared_ptr<Shared> s, int me) : s_(std::move(s)), me_(me) {}
  ~End() override { Close(); }

  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    const int from = 1 - me_;
    auto reg = wake(c);
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (s_->closed[me_]) return errors::Fail(ssh::ErrStreamClosed());
      if (Ring* r = s_->ring[from].get(); r != nullptr && r->Size() > 0 && !buf.empty()) {
        const size_t n = r->Take(buf);
        s_->drained[from].notify_one();
        return n;
      }
      if (s_->left[from] > 0 && !buf.empty()) {
        const size_t n = takeLocked(from, buf);
        if (s_->left[from] == 0) s_->drained[from].notify_one();
        return n;
      }
      if (s_->closed[from]) return size_t{0};
      if (c.Done()) return errors::Fail(c.Err());
      s_->readable[from].wait(lk);
    }
  }

  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override {
    return WriteV(c, std::span<const ssh::ByteView>(&data, 1));
  }

  errors::Status WriteV(const ctx::Context& c, std::span<const ssh::ByteView> pieces) override {
    std::lock_guard wl(s_->write_mu[me_]);
    auto reg = wake(c);
    std::unique_lock lk(s_->mu);
    if (s_->ring[me_]) return bufferedLocked(c, lk, pieces);
    if (s_->closed[me_]) return errors::Fail(ssh::ErrStreamClosed());
    if (s_->closed[1 - me_]) return errors::Fail(stream::ErrClosedPipe());
    size_t total = 0;
    for (ssh::ByteView p : pieces) total += p.size();
    s_->pieces[me_] = pieces;
    s_->piece[me_] = 0;
    s_->off[me_] = 0;
    s_->left[me_] = total;
    s_->readable[me_].notify_one();
    errors::Error err;
    while (s_->left[me_] > 0) {
      if (s_->closed[me_]) {
        err = ssh::ErrStreamClosed();
      } else if (s_->closed[1 - me_]) {
        err = stream::ErrClosedPipe();
      } else if (c.Done()) {
        err = c.Err();
      }
      if (!err.IsNil()) break;
      s_->drained[me_].wait(lk);
    }
    // Nothing may point into the caller's bytes once this returns.
    s_->pieces[me_] = {};
    s_->left[me_] = 0;
    if (!err.IsNil()) return errors::Fail(err);
    return {};
  }

  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed[me_] = true;
    WakeAllLocked(*s_);
  }

  netaddr::Addr LocalAddr() const override { return netaddr::Addr::Other("pipe", "gateway"); }
  netaddr::Addr RemoteAddr() const override { return netaddr::Addr::Other("pipe", "gateway"); }

 private:
  // A write into this direction's buffer: each piece goes in as room comes.
  errors::Status bufferedLocked(const ctx::Context& c, std::unique_lock<std::mutex>& lk,
                                std::span<const ssh::ByteView> pieces) {
    Ring& r = *s_->ring[me_];
    for (ssh::ByteView p : pieces) {
      while (!p.empty()) {
        if (s_->closed[me_]) return errors::Fail(ssh::ErrStreamClosed());
        if (s_->closed[1 - me_]) return errors::Fail(stream::ErrClosedPipe());
        if (c.Done()) return errors::Fail(c.Err());
        if (r.Room() == 0) {
          s_->drained[me_].wait(lk);
          continue;
        }
        p = p.subspan(r.Put(p));
        s_->readable[me_].notify_one();
      }
    }
    return {};
  }

  // Copies what buf holds of the write under way in direction from, across
  // its pieces; s_->mu is held and some bytes are left.
  size_t takeLocked(int from, std::span<uint8_t> buf) {
    size_t n = 0;
    while (n < buf.size() && s_->left[from] > 0) {
      const ssh::ByteView p = s_->pieces[from][s_->piece[from]];
      const size_t k = std::min(buf.size() - n, p.size() - s_->off[from]);
      std::memcpy(buf.data() + n, p.data() + s_->off[from], k);
      n += k;
      s_->left[from] -= k;
      s_->off[from] += k;
      if (s_->off[from] == p.size()) {
        ++s_->piece[from];
        s_->off[from] = 0;
      }
    }
    return n;
  }

  // Wakes the waiters when c ends; taken before the lock, since an ended
  // context runs the callback at once.
  ctx::Registration wake(const ctx::Context& c) {
    return c.OnDone([s = s_] {
      std::lock_guard g(s->mu);
      WakeAllLocked(*s);
    });
  }

  const std::shared_ptr<Shared> s_;
  const int me_;
};

}  // namespace

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewPipe(size_t second_buffer) {
  auto s = std::make_shared<Shared>();
  if (second_buffer > 0) s->ring[1] = std::make_unique<Ring>(second_buffer);
  return {std::make_shared<End>(s, 0), std::make_shared<End>(s, 1)};
}

}  // namespace local::gwclient
