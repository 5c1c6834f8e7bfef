#include "sigend/sigend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace sigend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case ends a child of the test process; the child is a fork, so it
// writes into the test's own directory, and nothing but the test's thread
// runs in it.
class EndSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // Appends a line to the journal; what the clean-up and the run's own end
  // write there shows which ran and in which order.
  void Note(const char* line) const {
    const std::string path = journal_.string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line, std::char_traits<char>::length(line));
    ::close(fd);
  }
  std::string Journal() const { return fs::exists(journal_) ? vdktest::ReadFile(journal_) : ""; }

  std::unique_ptr<Watch> StartWatch() {
    auto w = Watch::Start([this] { Note("cleanup\n"); });
    if (!w) std::_Exit(90);
    return std::move(*w);
  }

  vdktest::TempDir dir_;
  fs::path journal_ = dir_.Path() / "journal";
};

// Killed by sig, without a core dump.
auto KilledBy(int sig) {
  return [sig](int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == sig && !WCOREDUMP(status);
  };
}

[[noreturn]] void WaitToBeEnded() {
  for (;;) ::pause();
}

TEST_F(EndSignals, OutsideAnyScopeTheCleanUpRunsAndTheSignalEndsTheProcess) {
  for (int sig : kEndSignals) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(
        {
          auto w = StartWatch();
          ::kill(::getpid(), sig);
          WaitToBeEnded();
        },
        KilledBy(sig), "");
    EXPECT_EQ(Journal(), "cleanup\n");
    fs::remove(journal_);
  }
}

// The signal a write raises goes to the writing thread, not to the process;
// that thread never gets past the write, as without the watch.
TEST_F(EndSignals, AWriteIntoAPipeNobodyReadsCleansUpAndGoesNoFurther) {
  EXPECT_EXIT(
      {
        auto w = StartWatch();
        int p[2];
        if (::pipe(p) != 0) std::_Exit(91);
        ::close(p[0]);
        (void)!::write(p[1], "x", 1);
        Note("went on\n");
        std::_Exit(97);
      },
      KilledBy(SIGPIPE), "");
  EXPECT_EQ(Journal(), "cleanup\n");
}

TEST_F(EndSignals, InAScopeTheSignalStopsTheWorkAndEndsTheProcessAtItsEnd) {
  for (int sig : kEndSignals) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(
        {
          auto w = StartWatch();
          std::atomic<int> stopped_by{0};
          {
            InOrder scope([&](int s) { stopped_by = s; });
            ::kill(::getpid(), sig);
            for (int i = 0; i < 1000 && stopped_by == 0; ++i) std::this_thread::sleep_for(10ms);
            if (stopped_by != sig) std::_Exit(92);
            // Still running: the run ends its work in order.
            Note("work ended\n");
          }
          w->EndIfCaught();
          std::_Exit(93);
        },
        KilledBy(sig), "");
    EXPECT_EQ(Journal(), "work ended\ncleanup\n");
    fs::remove(journal_);
  }
}

TEST_F(EndSignals, AScopesOrdinaryEndKeepsTheStatusAndAnotherSignalDoesNot) {
  EXPECT_EXIT(
      {
        auto w = StartWatch();
        std::atomic<int> stops{0};
        {
          InOrder scope([&](int) { ++stops; }, {.ordinary = {SIGHUP}});
          ::kill(::getpid(), SIGHUP);
          for (int i = 0; i < 1000 && stops == 0; ++i) std::this_thread::sleep_for(10ms);
        }
        w->EndIfCaught();
        std::_Exit(stops == 1 && Watch::Caught() == 0 ? 7 : 94);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(Journal(), "");

  EXPECT_EXIT(
      {
        auto w = StartWatch();
        std::atomic<int> stops{0};
        {
          InOrder scope([&](int) { ++stops; }, {.ordinary = {SIGHUP}});
          ::kill(::getpid(), SIGHUP);
          ::kill(::getpid(), SIGTERM);
          for (int i = 0; i < 1000 && stops < 2; ++i) std::this_thread::sleep_for(10ms);
        }
        w->EndIfCaught();
        std::_Exit(95);
      },
      KilledBy(SIGTERM), "");
}

TEST_F(EndSignals, ARunThatOutstaysItsBoundIsEndedAtOnce) {
  EXPECT_EXIT(
      {
        auto w = StartWatch();
        InOrder scope([](int) {}, {.ordinary = {}, .bound = 100ms});
        ::kill(::getpid(), SIGINT);
        WaitToBeEnded();
      },
      KilledBy(SIGINT), "");
  EXPECT_EQ(Journal(), "cleanup\n");
}

TEST_F(EndSignals, AScopeMadeAfterTheSignalIsStoppedAtOnce) {
  EXPECT_EXIT(
      {
        auto w = StartWatch();
        InOrder first([](int) {});
        ::kill(::getpid(), SIGTERM);
        while (Watch::Caught() == 0) std::this_thread::sleep_for(1ms);
        std::atomic<int> stopped_by{0};
        InOrder second([&](int s) { stopped_by = s; });
        std::_Exit(stopped_by == SIGTERM ? 8 : 96);
      },
      ::testing::ExitedWithCode(8), "");
}

TEST_F(EndSignals, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        auto w = StartWatch();
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(100ms);
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(9), "");
  EXPECT_EQ(Journal(), "");
}

// A peer killed outright sends no hang-up: its end of a pipe closing is
// one, taken as SIGHUP would be, even where SIGHUP is ignored; the data it
// left is still the reader's.
TEST_F(EndSignals, APeerThatClosedItsEndIsAHangUp) {
  struct Case {
    const char* name;
    bool watch_read_end;  // the peer wrote to us (our stdin) or read from us (our stdout)
    bool hup_ignored;
  };
  for (const Case& tc : {Case{"input ended", true, false}, Case{"output unread", false, false},
                         Case{"input ended, SIGHUP ignored", true, true}}) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(
        {
          if (tc.hup_ignored) ::signal(SIGHUP, SIG_IGN);
          int p[2];
          if (::pipe(p) != 0) std::_Exit(91);
          auto w = StartWatch();
          if (!Watch::HangUpWhenClosed({tc.watch_read_end ? p[0] : p[1]})) std::_Exit(92);
          std::this_thread::sleep_for(50ms);
          Note("closing\n");
          ::close(tc.watch_read_end ? p[1] : p[0]);
          WaitToBeEnded();
        },
        KilledBy(SIGHUP), "");
    EXPECT_EQ(Journal(), "closing\ncleanup\n");
    fs::remove(journal_);
  }
  EXPECT_EXIT(
      {
        int p[2];
        if (::pipe(p) != 0) std::_Exit(91);
        auto w = StartWatch();
        std::atomic<int> stopped{0};
        InOrder scope([&stopped](int sig) { stopped = sig; }, {.ordinary = {SIGHUP}});
        if (!Watch::HangUpWhenClosed({p[0]})) std::_Exit(92);
        (void)!::write(p[1], "left", 4);
        ::close(p[1]);
        for (int i = 0; i < 500 && stopped.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        char buf[8] = {};
        if (stopped.load() == SIGHUP && ::read(p[0], buf, sizeof buf) == 4) Note("stopped, left\n");
        w->EndIfCaught();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(Journal(), "stopped, left\n");
}

// What a signal caught so far did (a scope's stop) is seen once Settle
// returns, though the watch's thread does it.
TEST_F(EndSignals, AfterSettleWhatTheCaughtSignalsDidIsSeen) {
  EXPECT_EXIT(
      {
        auto w = StartWatch();
        std::atomic<bool> stopped{false};
        InOrder scope([&stopped](int) { stopped = true; }, {.ordinary = {SIGTERM}});
        for (int i = 0; i < 50; ++i) {
          stopped = false;
          ::kill(::getpid(), SIGTERM);
          Watch::Settle();
          if (!stopped) std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

void Mine(int) {}

TEST(EndSignalsWatch, TheLastWatchPutsThePreviousActionsBack) {
  struct sigaction mine {
  }, now{};
  mine.sa_handler = Mine;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &before), 0);
  {
    auto outer = Watch::Start(nullptr);
    ASSERT_TRUE(outer) << outer.error().Message();
    {
      auto inner = Watch::Start(nullptr);
      ASSERT_TRUE(inner);
    }
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, Mine) << "the outer watch still lives";
  }
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, Mine);
  ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace sigend
