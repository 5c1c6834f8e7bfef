// Test support of the bridge's units: in-memory channel legs, where the
// test plays the peer of each leg (data, standard error, EOF, close and
// requests towards the relay) and reads what the peer saw, in order, from a
// shared timeline ("target: eof", "local: req exit-status", ...); and a
// consumer that keeps every record. Not part of the package.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/proxycommand/leg.h"
#include "local/proxycommand/observer.h"

namespace local::proxycommand::testing {

// Keeps every record it takes; its header fails when asked to.
class Keeper : public RequestConsumer {
 public:
  explicit Keeper(std::shared_ptr<std::vector<LogRequest>> out, bool fail_header = false)
      : out_(std::move(out)), fail_header_(fail_header) {}
  errors::Status WriteHeader() override {
    if (fail_header_) return errors::Fail(errors::New("no header"));
    return {};
  }
  errors::Status Consume(const ctx::Context& c, conc::Chan<LogRequest>& logs) override {
    while (auto r = logs.Recv(c)) out_->push_back(std::move(*r));
    return {};
  }

 private:
  std::shared_ptr<std::vector<LogRequest>> out_;
  bool fail_header_;
};

class Timeline {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back({std::chrono::steady_clock::now(), std::move(e)});
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.second);
    return out;
  }
  // Waits up to 10 s for the event; its time, or nullopt.
  std::optional<std::chrono::steady_clock::time_point> Wait(const std::string& e) {
    std::unique_lock lock(mu_);
    std::optional<std::chrono::steady_clock::time_point> at;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto& x : events_)
        if (x.second == e) at = x.first;
      return at.has_value();
    });
    return at;
  }
  // Index of the first event equal to e; -1 when none.
  int Index(const std::string& e) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].second == e) return int(i);
    return -1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> events_;
};

class FakeLeg : public Leg {
 public:
  FakeLeg(std::string name, std::shared_ptr<Timeline> tl) : name_(std::move(name)), tl_(tl) {}

  // --- the peer's side ---
  void PeerData(std::string s, bool extended = false) {
    std::lock_guard lock(mu_);
    (extended ? in_ext_ : in_) += s;
    cv_.notify_all();
  }
  void PeerRequest(std::string type, bool want_reply, std::string payload = "") {
    std::lock_guard lock(mu_);
    ssh::Request r;
    r.Type = std::move(type);
    r.WantReply = want_reply;
    r.Payload.assign(payload.begin(), payload.end());
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }
  void PeerEOF() {
    std::lock_guard lock(mu_);
    peer_eof_ = true;
    cv_.notify_all();
  }
  void PeerClose() {
    std::lock_guard lock(mu_);
    peer_eof_ = peer_closed_ = true;
    cv_.notify_all();
  }
  // Requests sent to the peer wait until released; answered with answer.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool answer = true;
  // The peer closes its channel right after answering, before the relay
  // has passed the answer on.
  std::atomic<bool> close_after_answer{false};
  // Sending requests fails, as on a channel that is gone.
  std::atomic<bool> fail_sends{false};
  // What the relay wrote as data, once at least n bytes are there (waits
  // up to 10 s).
  std::string Written(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return out_.size() >= n; });
    return out_;
  }

  // --- the leg ---
  stream::IOResult Read(std::span<char> buf) override { return ReadFrom(in_, buf); }
  stream::IOResult ReadExtended(std::span<char> buf) override { return ReadFrom(in_ext_, buf); }
  stream::IOResult Write(std::span<const char> buf) override { return WriteAs("data", buf); }
  stream::IOResult WriteExtended(std::span<const char> buf) override {
    return WriteAs("stderr", buf);
  }
  // What the peer sent of both kinds, standard error first.
  errors::Result<std::vector<ssh::Chunk>> ReadChunks(size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || !in_ext_.empty() || peer_eof_ || closed_; });
    if (closed_) return errors::Fail(stream::ErrClosed());
    std::vector<ssh::Chunk> out;
    for (std::string* from : {&in_ext_, &in_}) {
      if (from->empty()) continue;
      ssh::Chunk& c = out.emplace_back();
      c.Extended = from == &in_ext_;
      c.Code = c.Extended ? ssh::kExtendedDataStderr : 0;
      c.Packet.assign(from->begin(), from->end());
      from->clear();
    }
    return out;
  }
  errors::Status WriteChunks(std::span<ssh::Chunk> chunks) override {
    for (ssh::Chunk& c : chunks) {
      auto data = c.Data();
      auto r =
          WriteAs(c.Extended ? "stderr" : "data",
                  std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()));
      if (!r.err.IsNil()) return errors::Fail(r.err);
    }
    return {};
  }
  errors::Status CloseWrite() override {
    std::lock_guard lock(mu_);
    if (closed_ || peer_closed_) return errors::Fail(stream::ErrClosed());
    if (!eof_) tl_->Add(name_ + ": eof");
    eof_ = true;
    return {};
  }
  errors::Status Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) tl_->Add(name_ + ": close");
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  errors::Result<bool> SendRequest(std::string_view type, bool want_reply,
                                   ssh::ByteView payload) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_ || closed_ || peer_closed_; });
    if (closed_ || peer_closed_) return errors::Fail(stream::ErrClosed());
    if (fail_sends) {
      tl_->Add(name_ + ": failed " + std::string(type));
      return errors::Fail(errors::New("channel is gone"));
    }
    std::string e = name_ + ": req " + std::string(type);
    if (!payload.empty()) e += " " + std::string(ssh::AsString(payload));
    tl_->Add(e);
    if (close_after_answer) {
      peer_eof_ = peer_closed_ = true;
      cv_.notify_all();
      lock.unlock();
      // Time for the other direction to see the close first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return want_reply && answer;
  }
  errors::Result<ssh::Request> NextRequest(const ctx::Context& c) override {
    ctx::Registration reg = c.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !requests_.empty() || closed_ || peer_closed_ || c.Done(); });
    if (!requests_.empty()) {
      ssh::Request r = std::move(requests_.front());
      requests_.pop_front();
      return r;
    }
    if (closed_ || peer_closed_) return errors::Fail(ErrRequestsClosed());
    return errors::Fail(c.Err());
  }
  std::optional<ssh::Request> TryNextRequest() override {
    std::lock_guard lock(mu_);
    if (requests_.empty()) return std::nullopt;
    ssh::Request r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }
  ssh::ReplyQueue& Answers() override { return answers_; }
  errors::Status Reply(bool ok) override {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(stream::ErrClosed());  // as a closed channel
    tl_->Add(name_ + (ok ? ": reply ok" : ": reply fail"));
    return {};
  }

 private:
  stream::IOResult ReadFrom(std::string& from, std::span<char> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !from.empty() || peer_eof_ || closed_; });
    if (closed_) return {0, stream::ErrClosed()};
    if (from.empty()) return {0, stream::ErrEOF()};
    size_t n = std::min(buf.size(), from.size());
    std::copy_n(from.begin(), n, buf.begin());
    from.erase(0, n);
    return {n, {}};
  }
  stream::IOResult WriteAs(const std::string& what, std::span<const char> buf) {
    std::lock_guard lock(mu_);
    if (closed_ || eof_ || peer_closed_) return {0, stream::ErrClosed()};
    tl_->Add(name_ + ": " + what + " " + std::string(buf.data(), buf.size()));
    if (what == "data") out_.append(buf.data(), buf.size());
    cv_.notify_all();
    return {buf.size(), {}};
  }

  std::string name_;
  std::shared_ptr<Timeline> tl_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_, in_ext_, out_;
  std::deque<ssh::Request> requests_;
  bool peer_eof_ = false, peer_closed_ = false, eof_ = false, closed_ = false, hold_ = false;
  // Last: closed first. Its answers are known at once (see StartRequest).
  ssh::ReplyQueue answers_{ctx::Background(), std::make_shared<ssh::ReplyBudget>()};
};

}  // namespace local::proxycommand::testing
