// The keep-alives' count: only intervals in which nothing came from the
// server count, and a server that sends keeps the connection.
#include "local/sshclient/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "ssh/wire.h"

namespace local::sshclient {
namespace {

// A target over a stand-in for the transport: it sends a packet the
// connection skips every `every` (zero: never) and answers keep-alives or
// not; the keep-alives it got are counted.
class Target {
 public:
  Target(std::chrono::milliseconds every, bool answers) : answers_(answers) {
    ssh::PacketIO io;
    io.Write = [this](const ctx::Context&, ssh::ByteView p) -> errors::Status {
      if (!p.empty() && p[0] == ssh::kMsgGlobalRequest) {
        ++keepalives_;
        if (answers_) Push(ssh::Writer(ssh::kMsgRequestFailure).Data());
      }
      return {};
    };
    io.Read = [this](const ctx::Context&) -> errors::Result<ssh::Bytes> {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !in_.empty() || closed_; });
      if (in_.empty()) return errors::Fail(ssh::ErrConnectionClosed());
      ssh::Bytes p = std::move(in_.front());
      in_.pop_front();
      return p;
    };
    io.Disconnect = [](const ctx::Context&, uint32_t, std::string_view) {};
    io.Close = [this] {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    };
    conn_ = std::make_unique<ssh::Connection>(io);
    run_ = std::async(std::launch::async, [this] { return conn_->Run(ctx::Background()); });
    if (every.count() > 0) {
      traffic_ = std::jthread([this, every](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // Message 2 (ignore): the connection layer skips it.
          Push(ssh::Bytes{2});
          std::this_thread::sleep_for(every);
        }
      });
    }
  }
  ~Target() {
    traffic_ = {};
    conn_->Close(ctx::Background());
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    (void)run_.get();
  }
  ssh::Connection& Conn() { return *conn_; }
  int Keepalives() const { return keepalives_; }

 private:
  void Push(ssh::Bytes p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  const bool answers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ssh::Bytes> in_;
  bool closed_ = false;
  std::atomic<int> keepalives_{0};
  std::unique_ptr<ssh::Connection> conn_;
  std::future<errors::Status> run_;
  std::jthread traffic_;
};

// As OpenSSH counts: a target that keeps sending (a slow bulk transfer
// with the replies queued behind it) is alive, whatever ServerAliveCountMax
// says; only intervals without a packet count, and a reply resets them.
TEST(KeepAliveCount, OnlyIntervalsWithNothingFromTheTargetCount) {
  using std::chrono::milliseconds;
  constexpr milliseconds kInterval{400};
  struct Case {
    const char* what;
    milliseconds traffic;
    bool answers;
    int count_max;
    bool gone;
    int keepalives;  // -1: at least one
  };
  for (const Case& tc : {
           Case{"busy, never answers, count 0", milliseconds(20), false, 0, false, 0},
           Case{"busy, never answers, count 1", milliseconds(20), false, 1, false, 0},
           Case{"silent, answers every one", milliseconds(0), true, 1, false, -1},
           Case{"silent, never answers, count 2", milliseconds(0), false, 2, true, 2},
           Case{"silent, never answers, count 0", milliseconds(0), false, 0, true, 0},
       }) {
    SCOPED_TRACE(tc.what);
    Target t(tc.traffic, tc.answers);
    bool gone = false;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kInterval * 6);
    detail::KeepAlive(
        c, t.Conn(), kInterval, tc.count_max, [&] { gone = true; }, slog::Default());
    EXPECT_EQ(gone, tc.gone);
    if (tc.keepalives < 0) {
      EXPECT_GE(t.Keepalives(), 1);
    } else {
      EXPECT_EQ(t.Keepalives(), tc.keepalives);
    }
  }
}

}  // namespace
}  // namespace local::sshclient
