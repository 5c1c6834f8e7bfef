// The outbox against a scripted write function standing in for the RPC
// library: order and buffer hints of a run, the half-close behind the data,
// the bound when the peer stops reading, urgent messages, and failures and
// Stop waking a sender that waits for room.
#include "utils/ugrpc/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tunnel.pb.h"

namespace utils::ugrpc {
namespace {

using Msg = tunnel::TransportData;
using Box = Outbox<Msg>;

Msg Data(const std::string& d) {
  Msg m;
  m.set_data(d);
  return m;
}

// The library's side: records writes; a closed gate holds every write, a
// failing one ends the call.
class Peer {
 public:
  bool Write(const Msg& m, grpc::WriteOptions o) {
    std::unique_lock lk(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_ || failing_; });
    if (failing_) return false;
    log_.push_back(m.data() + (o.get_buffer_hint() ? "+hint" : ""));
    return true;
  }
  bool HalfClose() {
    std::lock_guard lk(mu_);
    log_.push_back("half-close");
    return !failing_;
  }
  void Open() {
    Set([&] { open_ = true; });
  }
  void Close() {
    Set([&] { open_ = false; });
  }
  void Fail() {
    Set([&] { failing_ = true; });
  }
  // Waits until n writes have begun.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  Box::WriteFn WriteFn() {
    return [this](const Msg& m, grpc::WriteOptions o) { return Write(m, o); };
  }
  Box::HalfCloseFn HalfCloseFn() {
    return [this] { return HalfClose(); };
  }

 private:
  template <class F>
  void Set(F f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool failing_ = false;
  int entered_ = 0;
  std::vector<std::string> log_;
};

TEST(OutboxTest, ARunGoesOutInOrderWithTheHintOnAllButItsLastThenTheHalfClose) {
  Peer peer;
  peer.Close();
  auto box = Box::Start(peer.WriteFn(), peer.HalfCloseFn());
  ASSERT_TRUE(box) << box.error().Message();
  // The first write is held: the rest queue up behind it.
  ASSERT_EQ((*box)->Send(Data("a")), Box::Outcome::kQueued);
  ASSERT_TRUE(peer.WaitEntered(1));
  for (const char* d : {"b", "c", "d"}) ASSERT_EQ((*box)->Send(Data(d)), Box::Outcome::kQueued);
  ASSERT_EQ((*box)->CloseSend(), Box::Outcome::kQueued);
  EXPECT_EQ((*box)->Send(Data("late")), Box::Outcome::kClosed);
  EXPECT_EQ((*box)->CloseSend(), Box::Outcome::kClosed);
  peer.Open();
  EXPECT_TRUE((*box)->Flush());
  // The half-close counts as more to come: the last message needs no flush
  // of its own, the end of the stream flushes it.
  EXPECT_EQ(peer.Log(),
            (std::vector<std::string>{"a", "b+hint", "c+hint", "d+hint", "half-close"}));

  // A lone message is written at once, with nothing to wait for.
  Peer lone;
  auto one = Box::Start(lone.WriteFn(), lone.HalfCloseFn());
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)->Send(Data("x")), Box::Outcome::kQueued);
  EXPECT_TRUE((*one)->Flush());
  EXPECT_EQ(lone.Log(), std::vector<std::string>{"x"});
}

TEST(OutboxTest, APeerThatStopsReadingStopsTheSenderAtTheBound) {
  Peer peer;
  peer.Close();
  const std::string block(1000, 'z');
  const size_t encoded = Data(block).ByteSizeLong();
  auto box = Box::Start(peer.WriteFn(), peer.HalfCloseFn(), 4 * encoded);
  ASSERT_TRUE(box);
  std::atomic<int> queued{0};
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; i++) {
      auto o = (*box)->Send(Data(block));
      if (o != Box::Outcome::kQueued) return o;
      queued++;
    }
    return Box::Outcome::kQueued;
  });
  ASSERT_TRUE(peer.WaitEntered(1));
  // The message in the library's hands counts against the bound until its
  // write returns: it and three queued behind it, and the fifth waits.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(queued.load(), 4);
  // The call's end wakes the waiting sender with the failure.
  peer.Fail();
  EXPECT_EQ(sender.get(), Box::Outcome::kFailed);
  EXPECT_EQ((*box)->Send(Data("after")), Box::Outcome::kFailed);
  EXPECT_EQ((*box)->CloseSend(), Box::Outcome::kFailed);
  EXPECT_FALSE((*box)->Flush());
  EXPECT_TRUE((*box)->Failed());
}

// Room for one short message beside the one being written.
size_t RoomForTwo() { return 2 * Data("xxxx").ByteSizeLong(); }

TEST(OutboxTest, StopWakesAWaitingSenderAndDropsTheQueue) {
  Peer peer;
  peer.Close();
  auto box = Box::Start(peer.WriteFn(), peer.HalfCloseFn(), RoomForTwo());
  ASSERT_TRUE(box);
  ASSERT_EQ((*box)->Send(Data("held")), Box::Outcome::kQueued);
  ASSERT_TRUE(peer.WaitEntered(1));
  ASSERT_EQ((*box)->Send(Data("next")), Box::Outcome::kQueued);
  auto waiting = std::async(std::launch::async, [&] { return (*box)->Send(Data("waits")); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Stop wakes the waiting sender at once; its join waits for the held
  // write, which the end of the call (the peer failing it) returns.
  std::thread stopper([&] { (*box)->Stop(); });
  EXPECT_EQ(waiting.get(), Box::Outcome::kClosed);
  peer.Fail();
  stopper.join();
  EXPECT_TRUE(peer.Log().empty());
  EXPECT_NE((*box)->Send(Data("after")), Box::Outcome::kQueued);
}

TEST(OutboxTest, UrgentMessagesPassTheQueuedDataWithoutWaitingForRoom) {
  Peer peer;
  peer.Close();
  auto box = Box::Start(peer.WriteFn(), peer.HalfCloseFn(), RoomForTwo());
  ASSERT_TRUE(box);
  ASSERT_EQ((*box)->Send(Data("dat1")), Box::Outcome::kQueued);
  ASSERT_TRUE(peer.WaitEntered(1));
  ASSERT_EQ((*box)->Send(Data("dat2")), Box::Outcome::kQueued);
  auto waiting = std::async(std::launch::async, [&] { return (*box)->Send(Data("dat3")); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The queue is full, yet the answer is taken at once, and goes ahead of
  // the data not yet written.
  EXPECT_EQ((*box)->SendUrgent(Data("answer")), Box::Outcome::kQueued);
  peer.Open();
  EXPECT_EQ(waiting.get(), Box::Outcome::kQueued);
  EXPECT_TRUE((*box)->Flush());
  std::vector<std::string> order;
  for (std::string w : peer.Log()) order.push_back(w.substr(0, w.find('+')));
  EXPECT_EQ(order, (std::vector<std::string>{"dat1", "answer", "dat2", "dat3"}));
}

}  // namespace
}  // namespace utils::ugrpc
