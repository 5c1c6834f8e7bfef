// The target side's own decisions: the exit confirmation's outcomes, and
// what each kind of dial failure becomes.
#include "local/proxycommand/fake_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "client/sdk/errors.h"
#include "local/proxycommand/bridge.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "ssh/wire.h"

namespace local::proxycommand {
namespace {

using local::uamutil::testsupport::ScopedActivities;
using local::uamutil::testsupport::ScriptedActivities;

class FakeClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeClient> Make(bool via_url_handler, errors::Error planning_error = {}) {
    FakeClientParams p;
    p.target = "web01";
    p.viaURLHandler = via_url_handler;
    p.planner = [planning_error](const vdk::config::Config&, const ClientOptions&)
        -> errors::Result<std::unique_ptr<HopPlanner>> { return errors::Fail(planning_error); };
    return std::make_unique<FakeClient>(slog::Default(), std::move(p));
  }

  std::shared_ptr<ScriptedActivities> activities_ = std::make_shared<ScriptedActivities>();
  ScopedActivities scoped_{activities_};
};

TEST_F(FakeClientTest, ExitConfirmationAsksOnlyForALinkRun) {
  activities_->never_exit = true;  // a question would hang
  EXPECT_TRUE(Make(false)->ConfirmToExit(ctx::Background()));
  EXPECT_TRUE(activities_->ExitPrompts().empty());

  activities_->never_exit = false;
  EXPECT_TRUE(Make(true)->ConfirmToExit(ctx::Background()));
  EXPECT_EQ(activities_->ExitPrompts(), std::vector<std::string>{"Enter any key to exit?"});
}

TEST_F(FakeClientTest, ExitConfirmationFailures) {
  activities_->never_exit = true;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(50));
  auto s = Make(true)->ConfirmToExit(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "context cancelled: context deadline exceeded");
  EXPECT_TRUE(errors::Is(s.error(), ctx::DeadlineExceeded()));

  activities_->never_exit = false;
  activities_->exit_answer = {errors::Errorf("read: %w", ctx::Canceled()), false};
  s = Make(true)->ConfirmToExit(ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "context cancelled during ConfirmToExit interaction");

  activities_->exit_answer = {errors::New("console gone"), false};
  s = Make(true)->ConfirmToExit(ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "console gone");
}

TEST_F(FakeClientTest, DialFailuresByKind) {
  auto conditional = errors::Errorf(
      "access conditions not met: %w",
      errors::Make(client::sdk::ConditionalError{"access request sent", {"In Progress", "ar-1"}}));
  // The launcher's own failure (no ssh found) comes back unchanged.
  auto fc = Make(false, errors::New("no ssh"));
  auto r = fc->Dial(ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no ssh");
  // Nothing was ever connected: ended from the start, without error.
  EXPECT_TRUE(fc->Done()->Fired());
  EXPECT_TRUE(fc->Err().IsNil());

  class FailingPlanner : public HopPlanner {
   public:
    explicit FailingPlanner(errors::Error e) : e_(std::move(e)) {}
    errors::Result<std::shared_ptr<sshclient::Client>> GetInProcessClient(
        const ctx::Context&, std::shared_ptr<client::sdk::ProxyCommandClient>, const std::string&,
        const std::optional<client::sdk::UserAccessMethod>&, const client::sdk::RequestOptions&,
        const std::vector<std::string>&) override {
      return errors::Fail(e_);
    }
    errors::Error e_;
  };
  // A pending condition comes back unchanged for the bridge to recognise;
  // anything else of the planning names the set-up.
  struct Case {
    errors::Error err;
    std::string want;
    bool conditional;
  };
  for (const Case& tc : {Case{conditional, "access conditions not met: access request sent", true},
                         Case{errors::New("no route"), "SSH client setup: no route", false}}) {
    FakeClientParams p;
    p.planner = [e = tc.err](const vdk::config::Config&,
                             const ClientOptions&) -> errors::Result<std::unique_ptr<HopPlanner>> {
      return std::unique_ptr<HopPlanner>(std::make_unique<FailingPlanner>(e));
    };
    FakeClient fc(slog::Default(), std::move(p));
    auto r = fc.Dial(ctx::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.want);
    EXPECT_EQ(client::sdk::AsConditionalError(r.error()).has_value(), tc.conditional);
  }
}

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
}  // namespace local::proxycommand
