// The default channel relay on in-memory legs: the order in which each peer
// sees data, requests, EOF and close; window-change coalescing; the delay
// setting; recording of data; and the errors a run returns.
#include "local/proxycommand/proxy2.h"

#include <gtest/gtest.h>

#include <future>

#include "conc/thread.h"
#include "local/proxycommand/fake_leg.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "utils/tracing/tracing.h"

namespace local::proxycommand {
namespace {

using testing::Keeper;

using testing::FakeLeg;
using testing::Timeline;

struct RelayPair {
  std::shared_ptr<Timeline> tl = std::make_shared<Timeline>();
  std::shared_ptr<FakeLeg> target = std::make_shared<FakeLeg>("target", tl);
  std::shared_ptr<FakeLeg> local = std::make_shared<FakeLeg>("local", tl);
  std::future<errors::Status> run;

  void Start(std::string type = "session",
             std::shared_ptr<RequestObserver> o = NullRequestObserver()) {
    run = std::async(std::launch::async, [this, type, o] {
      Proxy2 p(type, 4, ctx::Background(), target, local, o);
      return p.Run();
    });
  }
  // Both peers close; the run ends.
  errors::Status Finish() {
    target->PeerClose();
    local->PeerClose();
    return run.get();
  }
};

using Clock = std::chrono::steady_clock;

TEST(Proxy2, SessionEndsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> exits;  // exit requests the target sends before its EOF
  };
  for (const Case& tc : {Case{"exit-status", {"exit-status"}}, Case{"exit-signal", {"exit-signal"}},
                         Case{"two exit-status", {"exit-status", "exit-status"}}}) {
    SCOPED_TRACE(tc.name);
    RelayPair p;
    p.Start();
    p.target->PeerData("out");
    ASSERT_TRUE(p.tl->Wait("local: data out"));
    for (size_t i = 0; i < tc.exits.size(); ++i)
      p.target->PeerRequest(tc.exits[i], false, std::to_string(i));
    ASSERT_TRUE(
        p.tl->Wait("local: req " + tc.exits.back() + " " + std::to_string(tc.exits.size() - 1)));
    auto eof_sent = Clock::now();
    p.target->PeerEOF();
    auto eof = p.tl->Wait("local: eof");
    ASSERT_TRUE(eof);
    // The exit request was through: no wait for it.
    EXPECT_LT(*eof - eof_sent, std::chrono::seconds(5));
    p.target->PeerClose();
    ASSERT_TRUE(p.tl->Wait("local: close"));
    p.local->PeerClose();
    ASSERT_TRUE(p.tl->Wait("target: close"));
    // The target's close is passed on first. Our own close of the local leg
    // ends the relay's reads there, so the target may be closed before or
    // after the local peer answers: only the order of the two is fixed.
    EXPECT_LT(p.tl->Index("local: close"), p.tl->Index("target: close"));
    auto r = p.run.get();
    EXPECT_TRUE(r || errors::Is(r.error(), stream::ErrEOF())) << r.error().Message();
    auto ev = p.tl->Events();
    EXPECT_LT(p.tl->Index("local: data out"), p.tl->Index("local: eof"));
    EXPECT_LT(p.tl->Index("local: eof"), p.tl->Index("local: close"));
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                            [](auto& e) { return e.starts_with("local: req exit-"); }),
              int(tc.exits.size()));
  }
}

// With its threads reserved the relay starts none of its own: every start
// refused from then on, it still carries a session whole.
TEST(Proxy2, ASessionWithItsThreadsReservedRunsWholeWhenNoThreadCanBeStarted) {
  auto threads = conc::ReservedThreads::Reserve(Proxy2::kThreads);
  ASSERT_TRUE(threads) << threads.error().Message();
  const conc::ThreadStartsRefusedForTest refusing;
  RelayPair p;
  p.run = std::async(std::launch::async, [&] {
    return Proxy2("session", 4, ctx::Background(), p.target, p.local, NullRequestObserver())
        .Run(*threads);
  });
  p.local->PeerRequest("env", true);
  ASSERT_TRUE(p.tl->Wait("local: reply ok"));
  p.local->PeerData("in");
  ASSERT_TRUE(p.tl->Wait("target: data in"));
  p.target->PeerData("out");
  p.target->PeerRequest("exit-status", false);
  p.target->PeerEOF();
  ASSERT_TRUE(p.tl->Wait("local: eof"));
  EXPECT_TRUE(p.tl->Wait("local: data out"));
  EXPECT_TRUE(p.tl->Wait("local: req exit-status"));
  auto r = p.Finish();
  EXPECT_TRUE(r || errors::Is(r.error(), stream::ErrEOF())) << r.error().Message();
  EXPECT_EQ(threads->Left(), 0u);
}

TEST(Proxy2, EOFWaitsForAnExitRequestOnSessionsOnly) {
  for (std::string type : {"session", "direct-tcpip"}) {
    SCOPED_TRACE(type);
    RelayPair p;
    p.Start(type);
    auto sent = Clock::now();
    p.local->PeerEOF();  // the local ssh's input ended; no exit request comes from it
    auto eof = p.tl->Wait("target: eof");
    ASSERT_TRUE(eof);
    if (type == "session") {
      EXPECT_GE(*eof - sent, kExitRequestWait);
    }
    // The other direction goes on.
    p.target->PeerData("late");
    p.target->PeerRequest("exit-status", false);
    EXPECT_TRUE(p.tl->Wait("local: data late"));
    EXPECT_TRUE(p.tl->Wait("local: req exit-status"));
    (void)p.Finish();
  }
}

TEST(Proxy2, RequestsAreAnsweredByTheOtherSideAndStderrGoesBothWays) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  RelayPair p;
  p.target->answer = false;
  p.Start("session", o);
  p.local->PeerRequest("pty-req", true);
  ASSERT_TRUE(p.tl->Wait("local: reply fail"));
  p.local->PeerRequest("env", false);
  ASSERT_TRUE(p.tl->Wait("target: req env"));
  p.local->PeerData("err-in", true);
  p.target->PeerData("err-out", true);
  ASSERT_TRUE(p.tl->Wait("target: stderr err-in"));
  ASSERT_TRUE(p.tl->Wait("local: stderr err-out"));
  (void)p.Finish();
  o->Close();
  o.reset();
  // One reply recorded (the want-reply request's), none answered for env.
  int requests = 0, replies = 0;
  std::map<std::string, LogDirection> io;
  for (const auto& r : *kept) {
    if (r.has_request()) ++requests;
    if (r.has_reply()) {
      ++replies;
      EXPECT_FALSE(r.reply().status());
      EXPECT_EQ(r.reply().channelid(), 4);
    }
    if (r.has_io()) io[r.io().data()] = r.io().direction();
  }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(io["err-in"], kIncoming);
  EXPECT_EQ(io["err-out"], kOutgoing);
  EXPECT_EQ(p.tl->Index("local: reply ok"), -1);
}

// A want-reply request the target cannot take is failed to the asker in its
// turn, which waits for that answer; the next one is answered as the target
// answers it.
TEST(Proxy2, ARequestTheTargetCannotTakeIsFailedInItsTurn) {
  RelayPair p;
  p.Start("session");
  p.target->fail_sends = true;
  p.local->PeerRequest("shell", true);
  ASSERT_TRUE(p.tl->Wait("target: failed shell"));
  ASSERT_TRUE(p.tl->Wait("local: reply fail"));
  p.target->fail_sends = false;
  p.local->PeerRequest("env", true);
  ASSERT_TRUE(p.tl->Wait("local: reply ok"));
  EXPECT_LT(p.tl->Index("local: reply fail"), p.tl->Index("local: reply ok"));
  // The run fails; with which direction's error depends on which ends first.
  EXPECT_FALSE(p.Finish());
}

TEST(Proxy2, AnAnswerGivenJustBeforeACloseStillReachesTheAsker) {
  RelayPair p;
  p.target->close_after_answer = true;
  p.Start("session");
  p.local->PeerRequest("exec", true);
  ASSERT_TRUE(p.tl->Wait("local: close"));
  EXPECT_NE(p.tl->Index("local: reply ok"), -1);
  EXPECT_LT(p.tl->Index("local: reply ok"), p.tl->Index("local: close"));
  p.local->PeerClose();
  (void)p.run.get();
}

// Each request forwarded is a span of the profile.
TEST(Proxy2, EachRequestForwardedIsTraced) {
  vdktest::TempDir dir;
  const auto profile = dir.Path() / "profile.jsonl";
  vdktest::ScopedEnv env(std::string(utils::tracing::kProfileFileEnv), profile.string());
  auto provider = utils::tracing::NewTracerFromEnvironment(
      slog::Logger(std::make_shared<slog::CaptureHandler>()));
  ASSERT_TRUE(provider) << provider.error().Message();
  const auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(*provider);
  RelayPair p;
  p.Start();
  p.local->PeerRequest("env", false);
  ASSERT_TRUE(p.tl->Wait("target: req env"));
  (void)p.Finish();
  trace::SetTracerProvider(old);
  ASSERT_TRUE((*provider)->Shutdown(ctx::Background()));
  const std::string lines = vdktest::ReadFile(profile);
  EXPECT_NE(lines.find("{\"operation\":\"bridge_channelv2.sendRequest\","), std::string::npos)
      << lines;
}

TEST(Proxy2, QueuedWindowChangesCollapseToTheNewest) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  RelayPair p;
  p.target->Hold(true);
  p.Start("session", o);
  p.local->PeerRequest("env", true, "A");
  // The pump is held up on env's answer; these queue behind it.
  for (const char* size : {"1", "2", "3"}) p.local->PeerRequest("window-change", false, size);
  p.local->PeerRequest("signal", false, "INT");
  p.local->PeerRequest("window-change", false, "4");
  p.target->Hold(false);
  ASSERT_TRUE(p.tl->Wait("target: req window-change 4"));
  (void)p.Finish();
  o->Close();
  o.reset();
  std::vector<std::string> sent;
  for (const auto& e : p.tl->Events())
    if (e.starts_with("target: req")) sent.push_back(e);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"target: req env A", "target: req window-change 3",
                                      "target: req signal INT", "target: req window-change 4"}));
  std::vector<std::string> recorded;
  for (const auto& r : *kept)
    if (r.has_request()) recorded.push_back(r.request().request().payload());
  EXPECT_EQ(recorded, (std::vector<std::string>{"A", "3", "INT", "4"}));
}

TEST(Proxy2, AnObserverThatRefusesDataStopsThatStream) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  o->Close();
  RelayPair p;
  p.Start("direct-tcpip", o);
  p.target->PeerData("refused");
  p.target->PeerEOF();
  // The copy ends without writing; the direction sends EOF on.
  ASSERT_TRUE(p.tl->Wait("local: eof"));
  EXPECT_EQ(p.tl->Index("local: data refused"), -1);
  auto r = p.Finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosedObserver())) << r.error().Message();
}

TEST(Proxy2, WindowChangeDelaySetting) {
  using std::chrono::milliseconds;
  struct Case {
    std::string value;
    std::optional<milliseconds> want;  // nullopt: a configuration error
    std::string error;
  };
  for (const auto& tc : std::vector<Case>{
           {"", milliseconds(0), ""},
           {"0", milliseconds(0), ""},
           {"250", milliseconds(250), ""},
           {"+250", milliseconds(250), ""},
           {"-1", std::nullopt,
            "invalid VDK_SSH_WINDOW_CHANGE_DELAY_MS value \"-1\": must not be negative"},
           {"1 0", std::nullopt,
            "invalid VDK_SSH_WINDOW_CHANGE_DELAY_MS value \"1 0\": strconv.ParseInt: parsing "
            "\"1 0\": invalid syntax"},
           {"25ms", std::nullopt, ""},
           {"9223372036855", std::nullopt, ""},
           {"99999999999999999999", std::nullopt,
            "invalid VDK_SSH_WINDOW_CHANGE_DELAY_MS value \"99999999999999999999\": "
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
       }) {
    SCOPED_TRACE(tc.value);
    auto d = ParseWindowChangeDelay(tc.value);
    if (tc.want) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(*d, *tc.want);
    } else {
      ASSERT_FALSE(d);
      if (!tc.error.empty()) {
        EXPECT_EQ(d.error().Message(), tc.error);
      }
    }
  }
  EXPECT_EQ(*ParseWindowChangeDelay("9223372036854"),
            std::chrono::nanoseconds(9223372036854000000));
}

}  // namespace
}  // namespace local::proxycommand
