#include "utils/utils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "rpcstatus/rpcstatus.h"
#include "stream/stream.h"
#include "testing/scoped_env.h"
#include "testing/scoped_time_zone.h"
#include "utils/ctxio.h"
#include "utils/once_error.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(CheckAccountStatusDetailTest, RefusesStatesWithoutAUsablePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"PENDING", "unable to reveal password, account \"ad\\\\bob\" is in a pending state"},
      {"ROTATING",
       "unable to reveal password, account \"ad\\\\bob\" password rotation in progress"},
      {"CREATION_FAILED", "unable to reveal password, account \"ad\\\\bob\" failed to be created"},
      {"ROTATION_FAILED",
       "unable to reveal password, account \"ad\\\\bob\" password rotation failed"},
      {"MISSING_PASSWORD",
       "unable to reveal password, account \"ad\\\\bob\" does not have a password"},
      {"ACTIVE", ""},
      {"pending", ""},
      {"", ""},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    errors::Status st = CheckAccountStatusDetail(&status, "ad\\bob");
    if (want.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), want);
    }
  }
  EXPECT_EQ(CheckAccountStatusDetail(nullptr, "bob").error().Message(),
            "unable to reveal password, account status details not available");
}

TEST(OnceErrorTest, ConcurrentSavesAllSeeTheFirst) {
  OnceError once;
  EXPECT_FALSE(once.If());
  constexpr int kTasks = 16;
  std::vector<errors::Error> returned(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] { returned[i] = once.Return(errors::Errorf("task %d", i)); });
    }
  }
  ASSERT_TRUE(once.If());
  for (const auto& e : returned) EXPECT_EQ(e, once.If());
  EXPECT_EQ(once.Return(errors::New("late")), once.If());
}

TEST(ErrorKindTest, ClosedConnectionAndCancellation) {
  const auto wrapped_eof = errors::Errorf("read frame: %w", stream::ErrEOF());
  struct Case {
    const char* name;
    errors::Error err;
    bool closed, canceled;
  };
  const Case cases[] = {
      {"nil", {}, false, false},
      {"eof wrapped", wrapped_eof, true, false},
      {"unexpected eof", stream::ErrUnexpectedEOF(), true, false},
      {"closed pipe", stream::ErrClosedPipe(), true, false},
      {"closed stream", stream::ErrClosed(), true, false},
      {"canceled", errors::Errorf("dial: %w", ctx::Canceled()), true, true},
      {"deadline", ctx::DeadlineExceeded(), false, false},
      {"rpc canceled", rpcstatus::New(rpcstatus::Code::kCanceled, "x"), true, true},
      {"rpc deadline", rpcstatus::New(rpcstatus::Code::kDeadlineExceeded, "x"), true, false},
      {"rpc aborted", rpcstatus::New(rpcstatus::Code::kAborted, "x"), true, false},
      {"rpc internal", rpcstatus::New(rpcstatus::Code::kInternal, "x"), true, false},
      {"rpc unavailable", rpcstatus::New(rpcstatus::Code::kUnavailable, "x"), true, false},
      {"rpc not found", rpcstatus::New(rpcstatus::Code::kNotFound, "x"), false, false},
      // A status decides even when its text would say otherwise.
      {"rpc not found text",
       rpcstatus::New(rpcstatus::Code::kNotFound, "use of closed network connection"), false,
       false},
      {"text", errors::New("read tcp: use of closed network connection"), true, false},
      {"other", errors::New("connection reset by peer"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClosedConnError(c.err), c.closed) << c.name;
    EXPECT_EQ(IsContextCanceledError(c.err), c.canceled) << c.name;
  }
}

TEST(UnixShellJoinTest, QuotesEveryArgument) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"nc", "db.internal", "5432"}, "'nc' 'db.internal' '5432'"},
      {{""}, "''"},
      {{"it's"}, "'it'\\''s'"},
      {{"a\\b"}, "'a\\b'"},
      {{"\xff"
        "x"},
       "'\xef\xbf\xbdx'"},
      {{"h\xc3\xa9"}, "'h\xc3\xa9'"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(UnixShellJoin(args), want);
}

TEST(UnixShellJoinTest, AShellReadsTheArgumentsBack) {
  const std::vector<std::string> args = {
      "plain",       "",     "it's", "a\\b", "$HOME `id` $(id)", "two  spaces",
      "line\nbreak", "'\"'", "*?[]"};
  std::vector<std::string> cmd_args = {"-c", "printf '%s\\0' " + UnixShellJoin(args)};
  process::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = cmd_args;
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  std::vector<std::string> got;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    got.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  EXPECT_EQ(got, args);
}

TEST(RandomTest, StaysInsideTheHalfOpenRange) {
  using std::chrono::seconds;
  for (int i = 0; i < 200; ++i) {
    auto d = Random(seconds(10), seconds(30));
    EXPECT_GE(d, seconds(10));
    EXPECT_LT(d, seconds(30));
  }
  EXPECT_EQ(Random(seconds(5), seconds(5)), seconds(5));
  EXPECT_EQ(Random(seconds(5), seconds(1)), seconds(5));
}

TEST(RandStringTest, GivesLettersOfTheAlphabet) {
  EXPECT_EQ(RandString(0), "");
  std::set<std::string> seen;
  std::vector<std::jthread> tasks;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        std::string s = RandString(32);
        ASSERT_EQ(s.size(), 32u);
        ASSERT_EQ(s.find_first_not_of(kRandAlphabet), std::string::npos) << s;
        std::lock_guard lock(mu);
        seen.insert(s);
      }
    });
  }
  tasks.clear();
  EXPECT_EQ(seen.size(), 400u);
}

TEST(ConvertUTCToLocalAndFormatTest, WritesTheLocalOffset) {
  const timestamp::Time t = timestamp::Unix(1700000000, 500000000);  // 2023-11-14T22:13:20.5Z
  {
    vdktest::ScopedTimeZone tz("UTC0");
    EXPECT_EQ(ConvertUTCToLocalAndFormat(t), "2023-11-14T22:13:20Z");
  }
  {
    vdktest::ScopedTimeZone tz("<+0530>-5:30");
    EXPECT_EQ(ConvertUTCToLocalAndFormat(t), "2023-11-15T03:43:20+05:30");
  }
  vdktest::ScopedTimeZone tz("<-03>3");
  EXPECT_EQ(ConvertUTCToLocalAndFormat(t), "2023-11-14T19:13:20-03:00");
}

TEST(GetFormattedLocalTimeRemainingTest, RoundsToWholeSeconds) {
  const timestamp::Time now = timestamp::Unix(1700000000, 0);
  const Clock clock = [&] { return now; };
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {90min, "Valid for 1h30m0s"},         {0s, "Valid for 0s"},        {45s, "Valid for 45s"},
      {125400ms, "Valid for 2m5s"},         {1h, "Valid for 1h0m0s"},    {500ms, "Valid for 1s"},
      {-1500ms, "Expired 2s ago"},          {-1499ms, "Expired 1s ago"}, {-1ns, "Expired 0s ago"},
      {-26h - 5min, "Expired 26h5m0s ago"},
  };
  for (const auto& [ahead, want] : cases)
    EXPECT_EQ(GetFormattedLocalTimeRemaining(clock, now.Add(ahead)), want);
}

// A reader that records what was asked of it.
class RecordingReader : public stream::Reader, public stream::ReadDeadliner {
 public:
  stream::IOResult Read(std::span<char> buf) override {
    ++reads;
    if (on_read) on_read();
    buf[0] = 'x';
    return {1, {}};
  }
  errors::Status SetReadDeadline(ctx::TimePoint t) override {
    deadline = t;
    return {};
  }
  int reads = 0;
  std::optional<ctx::TimePoint> deadline;
  std::function<void()> on_read;
};

TEST(ContextReaderTest, StopsOnceTheContextEnded) {
  auto r = std::make_shared<RecordingReader>();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto bound = Reader(c, r);
  EXPECT_FALSE(r->deadline.has_value());
  char buf[4];
  stream::IOResult live = bound->Read(buf);
  EXPECT_EQ(live.n, 1u);
  EXPECT_FALSE(live.err);

  // A read that completes after the end still hands over its bytes.
  r->on_read = cancel;
  stream::IOResult late = bound->Read(buf);
  EXPECT_EQ(late.n, 1u);
  EXPECT_EQ(late.err, ctx::Canceled());

  stream::IOResult after = bound->Read(buf);
  EXPECT_EQ(after.n, 0u);
  EXPECT_EQ(after.err, ctx::Canceled());
  EXPECT_EQ(r->reads, 2);
  // Nothing to close underneath: success.
  EXPECT_TRUE(bound->Close().has_value());
}

TEST(ContextReaderTest, PassesTheDeadlineOn) {
  auto r = std::make_shared<RecordingReader>();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 1h);
  Reader(c, r);
  ASSERT_TRUE(r->deadline.has_value());
  EXPECT_EQ(*r->deadline, *c.Deadline());
  cancel();
}

// A writer that fails every write, and counts closes.
class FailingWriteCloser : public stream::WriteCloser {
 public:
  stream::IOResult Write(std::span<const char> buf) override { return {buf.size() / 2, err}; }
  errors::Status Close() override {
    ++closes;
    return {};
  }
  errors::Error err = errors::New("disk full");
  int closes = 0;
};

TEST(ContextWriterTest, PassesWriteErrorsAndCloses) {
  auto w = std::make_shared<FailingWriteCloser>();
  auto bound = WriteCloser(ctx::Background(), w);
  stream::IOResult r = bound->Write(std::span<const char>("abcd", 4));
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err, w->err);
  EXPECT_TRUE(bound->Close().has_value());
  EXPECT_EQ(w->closes, 1);
}

}  // namespace
}  // namespace utils
