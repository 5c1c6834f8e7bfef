// The first-form relay on in-memory legs: the order of events at each
// peer, the exit-status gate, answers, a destination that is gone, and the
// proxied requester.
#include "local/proxycommand/proxied_channel.h"

#include <gtest/gtest.h>

#include <future>

#include "conc/thread.h"
#include "local/proxycommand/fake_leg.h"

namespace local::proxycommand {
namespace {

using testing::FakeLeg;
using testing::Keeper;
using testing::Timeline;
using Clock = std::chrono::steady_clock;

struct Pair {
  std::shared_ptr<Timeline> tl = std::make_shared<Timeline>();
  std::shared_ptr<FakeLeg> target = std::make_shared<FakeLeg>("target", tl);
  std::shared_ptr<FakeLeg> local = std::make_shared<FakeLeg>("local", tl);
  std::future<errors::Status> run;

  void Start(std::string type = "session", std::shared_ptr<RequestObserver> o = nullptr) {
    run = std::async(std::launch::async, [this, type, o] {
      return ProxiedChannel(2, ctx::Background(), target, local, type, o).Run();
    });
  }
};

TEST(ProxiedChannel, SessionEndsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> exits;  // sent by the target before its EOF
    bool gate_released;
  };
  for (const Case& tc : {Case{"exit-status", {"exit-status"}, true},
                         Case{"two exit-status", {"exit-status", "exit-status"}, true},
                         Case{"exit-signal", {"exit-signal"}, false}}) {
    SCOPED_TRACE(tc.name);
    Pair p;
    p.Start();
    p.target->PeerData("out");
    p.target->PeerData("err", true);
    for (size_t i = 0; i < tc.exits.size(); ++i)
      p.target->PeerRequest(tc.exits[i], false, std::to_string(i));
    ASSERT_TRUE(
        p.tl->Wait("local: req " + tc.exits.back() + " " + std::to_string(tc.exits.size() - 1)));
    ASSERT_TRUE(p.tl->Wait("local: data out"));
    auto sent = Clock::now();
    p.target->PeerEOF();
    auto eof = p.tl->Wait("local: eof");
    ASSERT_TRUE(eof);
    // Without a forwarded exit-status the EOF waits out the gate.
    if (!tc.gate_released) {
      EXPECT_GE(*eof - sent, utils::kExitStatusWait);
    }
    // Draining: requests still pass both ways until a peer closes.
    p.local->PeerRequest("keepalive@openssh.com", true);
    ASSERT_TRUE(p.tl->Wait("local: reply ok"));
    p.target->PeerClose();
    auto r = p.run.get();
    EXPECT_TRUE(r || errors::Is(r.error(), stream::ErrEOF())) << r.error().Message();
    EXPECT_TRUE(p.tl->Wait("local: close"));
    EXPECT_TRUE(p.tl->Wait("target: close"));
    EXPECT_TRUE(p.tl->Wait("local: stderr err"));
    EXPECT_LT(
        p.tl->Index("local: req " + tc.exits.back() + " " + std::to_string(tc.exits.size() - 1)),
        p.tl->Index("local: eof"));
    EXPECT_LT(p.tl->Index("local: eof"), p.tl->Index("local: close"));
  }
}

// With its threads reserved the relay starts none of its own: every start
// refused from then on, it still carries a session whole.
TEST(ProxiedChannel, ASessionWithItsThreadsReservedRunsWholeWhenNoThreadCanBeStarted) {
  auto threads = conc::ReservedThreads::Reserve(ProxiedChannel::kThreads);
  ASSERT_TRUE(threads) << threads.error().Message();
  const conc::ThreadStartsRefusedForTest refusing;
  Pair p;
  p.run = std::async(std::launch::async, [&] {
    return ProxiedChannel(2, ctx::Background(), p.target, p.local, "session", nullptr)
        .Run(*threads);
  });
  p.local->PeerRequest("env", true);
  ASSERT_TRUE(p.tl->Wait("local: reply ok"));
  p.local->PeerData("in");
  ASSERT_TRUE(p.tl->Wait("target: data in"));
  p.target->PeerData("out");
  p.target->PeerData("err", true);
  p.target->PeerRequest("exit-status", false);
  p.target->PeerEOF();
  ASSERT_TRUE(p.tl->Wait("local: eof"));
  EXPECT_TRUE(p.tl->Wait("local: data out"));
  EXPECT_TRUE(p.tl->Wait("local: stderr err"));
  EXPECT_LT(p.tl->Index("local: req exit-status"), p.tl->Index("local: eof"));
  p.target->PeerClose();
  auto r = p.run.get();
  EXPECT_TRUE(r || errors::Is(r.error(), stream::ErrEOF())) << r.error().Message();
  EXPECT_EQ(threads->Left(), 0u);
}

TEST(ProxiedChannel, LocalEOFFirstAndChannelsOtherThanSessions) {
  for (std::string type : {"session", "direct-tcpip"}) {
    SCOPED_TRACE(type);
    Pair p;
    p.Start(type);
    auto sent = Clock::now();
    p.local->PeerEOF();
    auto eof = p.tl->Wait("target: eof");
    ASSERT_TRUE(eof);
    if (type == "session") {
      EXPECT_GE(*eof - sent, utils::kExitStatusWait);
    }
    // The pair goes on carrying the target's output, requests and status.
    p.local->PeerRequest("window-change", false, "80x24");
    p.target->PeerData("more");
    p.target->PeerRequest("exit-status", false);
    EXPECT_TRUE(p.tl->Wait("target: req window-change 80x24"));
    EXPECT_TRUE(p.tl->Wait("local: data more"));
    EXPECT_TRUE(p.tl->Wait("local: req exit-status"));
    // Standard error from the local side reaches nobody.
    p.local->PeerData("lost", true);
    p.target->PeerClose();
    (void)p.run.get();
    EXPECT_EQ(p.tl->Index("target: stderr lost"), -1);
  }
}

TEST(ProxiedChannel, AnswersAreTheDestinationsAndAGoneDestinationEndsThePair) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  Pair p;
  p.target->answer = false;
  p.Start("session", o);
  p.local->PeerRequest("pty-req", true);
  ASSERT_TRUE(p.tl->Wait("local: reply fail"));
  p.local->PeerRequest("env", false);
  ASSERT_TRUE(p.tl->Wait("target: req env"));
  // The target's channel is gone: the next request is failed in its turn
  // (the asker waits for that answer) and the pair ends with the send's
  // error.
  p.target->fail_sends = true;
  p.local->PeerRequest("shell", true);
  ASSERT_TRUE(p.tl->Wait("target: failed shell"));
  // The teardown waits for the target's side to end, as a gone channel's
  // does.
  p.target->PeerClose();
  auto r = p.run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "channel is gone");
  EXPECT_TRUE(p.tl->Wait("local: close"));
  auto ev = p.tl->Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "local: reply fail"), 2);
  EXPECT_LT(p.tl->Index("target: failed shell"), p.tl->Index("local: close"));
  o->Close();
  o.reset();
  // The shared observer stays open after a relay ends; only the bridge
  // closes it.
  ASSERT_GE(kept->size(), 3u);
  EXPECT_EQ((*kept)[0].request().channelid(), 2);
  EXPECT_FALSE((*kept)[1].reply().status());
}

TEST(ProxiedChannel, RequesterReplaysEarlyRequestsAsChannelZero) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  auto tl = std::make_shared<Timeline>();
  FakeLeg target("target", tl), local("local", tl);
  auto req = ProxiedChannel::NewRequester(ctx::Background(), o);
  req->SendRequest(target, {"env", false, {}}, local);
  req->SendRequest(target, {"pty-req", true, {}}, local);
  // Sent and answered in their turn, off this thread.
  ASSERT_TRUE(local.Answers().WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  target.fail_sends = true;
  // A failed early request ends nothing (the next one is still tried) and
  // is failed to the asker, which waits for that answer.
  req->SendRequest(target, {"shell", true, {}}, local);
  req.reset();
  o->Close();
  o.reset();
  EXPECT_EQ(tl->Events(),
            (std::vector<std::string>{"target: req env", "target: req pty-req", "local: reply ok",
                                      "target: failed shell", "local: reply fail"}));
  ASSERT_EQ(kept->size(), 5u);  // env, pty-req and its reply, shell and its failed reply
  for (const auto& r : *kept) {
    if (r.has_request()) {
      EXPECT_EQ(r.request().channelid(), 0);
    }
  }
  EXPECT_FALSE((*kept)[4].reply().status());
}

}  // namespace
}  // namespace local::proxycommand
