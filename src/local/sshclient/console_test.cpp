// The console prompts over a recording interaction (what is shown, what is
// read), the logging interaction, and the terminal's yes/no and hidden
// prompts on a pty.
#include "local/sshclient/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "slog/capture.h"
#include "ssh/keys.h"
#include "sshutils/errors.h"

namespace local::sshclient {
namespace {

using namespace std::chrono_literals;

// Shows into a string and answers reads from scripts.
class Recorder : public consoleInteraction {
 public:
  // True by default, so the callbacks take their prompting path instead of going to NullCallbacks.
  bool interactive = true;
  // Hidden prompts and warnings are appended to the same string, so a test can compare their order
  // as well as their text.
  std::string shown;
  std::deque<std::string> lines;   // answers to ReadEcho and ReadNoEcho
  std::vector<std::string> reads;  // "echo" or "hidden", in order
  // Results for YesNo, taken from the front. A test that leads to YesNo must queue one first,
  // since front() on an empty deque is undefined.
  std::deque<errors::Result<bool>> yesno;

  bool IsInteractive() const override { return interactive; }
  errors::Result<std::string> ReadEcho(const ctx::Context&) override { return Next("echo"); }
  errors::Result<std::string> ReadNoEcho(const ctx::Context&, terminal::OwnText format,
                                         std::span<const text::Arg> args) override {
    // The prompt is recorded before the read is tried, so it shows up even when the read then
    // fails.
    shown += text::Format(format.View(), args);
    return Next("hidden");
  }
  void Warn(terminal::OwnText format, std::span<const text::Arg> args) override {
    shown += text::Format(format.View(), args);
  }
  errors::Result<bool> YesNo(const ctx::Context&) override {
    reads.push_back("yesno");
    auto r = yesno.front();
    yesno.pop_front();
    return r;
  }

 private:
  errors::Result<std::string> Next(const char* kind) {
    reads.push_back(kind);
    // Running out of scripted lines is an error, not an empty answer, so a callback that keeps
    // asking ends instead of looping for ever.
    if (lines.empty()) return errors::Fail(errors::New("no more input"));
    std::string l = lines.front();
    lines.pop_front();
    return l;
  }
};

// Builds an entry in which only the line number varies, so the "file:line" in a warning tells
// which entry it was taken from.
sshutils::KnownHost Entry(int line) {
  auto k = ssh::ParseAuthorizedKey(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMzcuWsKUxBALmokxLcSK982GUtOffTlHfy/SPL7Gqyb");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(k.has_value());
  return sshutils::KnownHost("", {"srv1"}, k->Key, "", "/tmp/known_hosts", line);
}

TEST(ConsoleTest, PasswordPromptsAgainAfterARejectedAnswer) {
  auto rec = std::make_shared<Recorder>();
  rec->lines = {"wrong", "right"};
  ConsoleAuthenticationEntry entry(rec);
  std::vector<std::string> checked;
  auto st = entry.PasswordCallback(ctx::Background(), "db1", "deploy",
                                   [&](const std::string& pw) -> errors::Result<bool> {
                                     // Keeps a copy: the callback overwrites its own string as
                                     // soon as the checker returns, so a kept reference would not
                                     // hold the password.
                                     checked.push_back(pw);
                                     return pw == "right";
                                   });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The arguments are target then user, but the prompt shows user before target. Each line end is
  // written by the callback after the hidden read, once per attempt.
  EXPECT_EQ(rec->shown, "deploy@db1's password: \ndeploy@db1's password: \n");
  EXPECT_EQ(checked, (std::vector<std::string>{"wrong", "right"}));
  EXPECT_EQ(rec->reads, (std::vector<std::string>{"hidden", "hidden"}));
}

TEST(ConsoleTest, PasswordEndsWithTheReadOrCheckerError) {
  const errors::Error refused = errors::New("checker gave up");
  auto rec = std::make_shared<Recorder>();
  // One line only: the first call uses it up, so the read of the second call fails with "no more
  // input".
  rec->lines = {"x"};
  ConsoleAuthenticationEntry entry(rec);
  auto st = entry.PasswordCallback(ctx::Background(), "t", "u", [&](const std::string&) {
    return errors::Result<bool>(errors::Fail(refused));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), refused));
  // The read fails: nothing more is shown after the prompt.
  rec->shown.clear();
  // This checker would accept anything, so a failure can only come from the read.
  st = entry.PasswordCallback(ctx::Background(), "t", "u",
                              [](const std::string&) { return errors::Result<bool>(true); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no more input");
  EXPECT_EQ(rec->shown, "u@t's password: ");
}

TEST(ConsoleTest, KeyboardInteractiveAsksEachQuestionAsItsEchoFlagSays) {
  auto rec = std::make_shared<Recorder>();
  // Two rounds of two answers. The checker refuses "123", "me" and accepts "456", "me"; the second
  // round asks both questions again, including the one whose answer did not change.
  rec->lines = {"123", "me", "456", "me"};
  ConsoleAuthenticationEntry entry(rec);
  int calls = 0;
  auto st =
      entry.KBInteractiveCallback(ctx::Background(), "t", "u", {{"Code:", false}, {"Name:", true}},
                                  [&](const std::vector<std::string>& a) -> errors::Result<bool> {
                                    ++calls;
                                    return a == std::vector<std::string>{"456", "me"};
                                  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(calls, 2);
  // A line end follows only the hidden answer; target and user are not shown.
  EXPECT_EQ(rec->shown, "Code: \nName: Code: \nName: ");
  EXPECT_EQ(rec->reads, (std::vector<std::string>{"hidden", "echo", "hidden", "echo"}));
}

TEST(ConsoleTest, AChallengeWithoutQuestionsShowsNothingAndChecksNoAnswers) {
  auto rec = std::make_shared<Recorder>();
  ConsoleAuthenticationEntry entry(rec);
  // Starts non-empty, so finding it empty afterwards proves that the checker ran and was given an
  // empty list.
  std::vector<std::string> got = {"sentinel"};
  auto st = entry.KBInteractiveCallback(ctx::Background(), "t", "u", {},
                                        [&](const std::vector<std::string>& a) {
                                          got = a;
                                          return errors::Result<bool>(true);
                                        });
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(rec->shown, "");
}

TEST(ConsoleTest, HostKeyDecisionsByStatus) {
  using S = sshutils::HostkeyPromptStatus;
  // The texts themselves are compared byte for byte on a terminal in
  // sshkit's tests; here, which of them each status shows.
  const std::string changed = text::Sprintf(kChangedBanner, "ssh-ed25519", "SHA256:fp");
  const std::string spoof9 =
      text::Sprintf(kSpoofingBanner, "ssh-ed25519", "srv1", "192.0.2.7:22", kAddressDiffers);
  struct Case {
    int status;
    // Whether the address entry is passed. Status 9 appears both ways because its offending-key
    // line depends on it.
    bool with_address;
    std::string shown;
    bool accept;
  };
  const Case cases[] = {
      {0, true, "", true},
      {1, true, changed + "Offending ssh-ed25519 key in /tmp/known_hosts:3\n", false},
      {2, true, changed + text::Sprintf(kDifferentTypeKnown, "srv1", "ssh-ed25519", "SHA256:fp"),
       false},
      {3, true, text::Sprintf(kPermanentlyAdded, "ssh-ed25519", "192.0.2.7:22"), true},
      {4, true, changed + "Offending ssh-ed25519 key in /tmp/known_hosts:4\n", false},
      {9, true, spoof9 + "Offending ssh-ed25519 key for IP in /tmp/known_hosts:4\n", false},
      // Without the address entry: the changed-key banner and the host's line.
      {9, false, spoof9 + changed + "Offending ssh-ed25519 key in /tmp/known_hosts:3\n", false},
      {11, true, "", false},
      {-1, true, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    Recorder rec;
    std::optional<sshutils::KnownHost> addr;
    if (tc.with_address) addr = Entry(4);
    auto r = allowAddHostkeyCallback(ctx::Background(), rec, "srv1", "192.0.2.7:22", "SHA256:fp",
                                     "ssh-ed25519", static_cast<S>(tc.status), Entry(3), addr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, tc.accept);
    EXPECT_EQ(rec.shown, tc.shown);
    // No status in the table may ask anything; the answer has to follow from the status and the
    // entries alone.
    EXPECT_TRUE(rec.reads.empty());
  }
}

TEST(ConsoleTest, AnUnknownHostIsAskedAndTheAddressIsCutAt128Characters) {
  Recorder rec;
  // The queued yes becomes the decision. No text line is scripted, because the decision asks
  // through YesNo and not through ReadEcho.
  rec.yesno = {true};
  auto r = allowAddHostkeyCallback(ctx::Background(), rec, "srv1", "a", "SHA256:fp", "ssh-rsa",
                                   sshutils::PromptNewHost, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(rec.shown,
            "The authenticity of host srv1 cannot be be established.\nssh-rsa key fingerprint is "
            "SHA256:fp.\nAdd to known_hosts?: ");
  Recorder lng;
  // 200 characters, well past the 128 that the "%.128s" in the message lets through.
  const std::string address(200, '9');
  ASSERT_TRUE(allowAddHostkeyCallback(ctx::Background(), lng, "h", address, "f", "t",
                                      sshutils::PromptAddressNew, std::nullopt, std::nullopt)
                  .value());
  // The closing quote matters: it must follow the 128th character directly. A search for the 128
  // characters alone would also succeed on an address that was not cut.
  EXPECT_NE(lng.shown.find("'" + address.substr(0, 128) + "'"), std::string::npos);
}

class LoggingConsoleTest : public ::testing::Test {
 protected:
  // Replaces the process-wide default logger, which the logging interaction looks up at each
  // warning, so records land in the capture.
  void SetUp() override { slog::SetDefault(slog::Logger(capture_)); }
  // Puts a default-constructed logger in place, so tests that run later do not write into this
  // capture.
  void TearDown() override { slog::SetDefault(slog::Logger()); }
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
};

TEST_F(LoggingConsoleTest, WithoutATerminalQuestionsAreRefusedAndWarningsLogged) {
  // The directory does not exist, so opening the device fails with a path error, which selects the
  // logging interaction instead of failing the call.
  auto entry = NewAuthenticationEntry("/nonexistent/tty");
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  EXPECT_FALSE((*entry)->IsInteractive());
  // Shared by both checkers below: without a terminal there is no answer to check, so neither may
  // be called.
  bool checked = false;
  auto st = (*entry)->PasswordCallback(ctx::Background(), "t", "u", [&](const std::string&) {
    checked = true;
    return errors::Result<bool>(true);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), sshutils::ErrNoMorePrompts()));
  st = (*entry)->KBInteractiveCallback(ctx::Background(), "t", "u", {{"Q", true}},
                                       [&](const std::vector<std::string>&) {
                                         checked = true;
                                         return errors::Result<bool>(true);
                                       });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), sshutils::ErrNoMorePrompts()));
  EXPECT_FALSE(checked);

  // An unknown host needs a yes, so the text is logged first and the question then refused; the
  // caller gets an error, not a false.
  auto r = (*entry)->AllowAddHostkeyCallback(ctx::Background(), "srv1", "addr", "fp", "ssh-rsa",
                                             sshutils::PromptNewHost, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), sshutils::ErrNoMorePrompts()));
  // A new address for a known host is accepted after its warning without any question, so it
  // succeeds without a terminal too.
  r = (*entry)->AllowAddHostkeyCallback(ctx::Background(), "srv1", "addr", "fp", "ssh-rsa",
                                        sshutils::PromptAddressNew, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  std::vector<std::string> warnings;
  for (const auto& rec : capture_->Records()) {
    // Keeps warnings only, since records of other levels, such as the debug ones written for
    // passed-on errors, are not part of what the user is told.
    if (rec.level == slog::Level::kWarn) warnings.push_back(rec.message);
  }
  // The exact list also shows that the password and keyboard-interactive calls logged no prompt as
  // a warning. A text of several lines is one record, with its last line end kept.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "The authenticity of host srv1 cannot be be established.\nssh-rsa key fingerprint "
                "is fp.\nAdd to known_hosts?: ",
                "Warning: Permanently added the ssh-rsa host key for IP address 'addr' to the list "
                "of known hosts.\n"}));
}

// Everything the program wrote to the pty so far.
std::string Drain(int master) {
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Stops after 200 ms without output, or when poll fails. The wait lets output that is still on
    // its way arrive, and each call on an open, silent pty takes at least that long.
    if (::poll(&p, 1, 200) != 1) break;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// The terminal's yes/no on a pty: the line discipline echoes and edits,
// the prompter reads whole lines.
TEST(RealConsoleTest, YesNoTakesYesOrNoInAnyCaseAndAsksAgainQuotingTheAnswer) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto entry = NewAuthenticationEntry(name);
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE((*entry)->IsInteractive());
  // Four lines typed ahead. The first YesNo refuses y and "q", then takes "  YES " as yes; the
  // second must find " NO" still waiting, so the first may use up no more than its own three
  // lines.
  const std::string typed = "y\n\"q\"\n  YES \n NO\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  auto first = (*entry)->YesNo(ctx::Background());
  auto second = (*entry)->YesNo(ctx::Background());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  // Everything written so far: the echo and the prompts.
  const std::string out = Drain(master);
  EXPECT_NE(out.find("(\"y\") Please type 'yes' or 'no': "), std::string::npos) << out;
  // The quotes typed by the user come back escaped inside the quoting, so the prompt shows where
  // the answer begins and ends.
  EXPECT_NE(out.find(R"(("\"q\"") Please type 'yes' or 'no': )"), std::string::npos) << out;
  ::close(master);
  ::close(slave);
}

// A server's keyboard-interactive question reaches the terminal escaped: it
// cannot clear the screen or set the window title.
TEST(RealConsoleTest, AServersQuestionIsShownWithItsControlsEscaped) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto entry = NewAuthenticationEntry(name);
  ASSERT_TRUE(entry.has_value());
  // Typed before the question is asked, so the read finds a whole line waiting. It holds no
  // control bytes that could be mistaken for the question's.
  const std::string typed = "42\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  // The question literal is split after \x07 because a hex escape takes every hex digit that
  // follows, and the C of "Code:" would be read as one.
  auto st = (*entry)->KBInteractiveCallback(
      ctx::Background(), "t", "u",
      {{"\x1b[2J\x1b]0;title\x07"
        "Code:",
        true}},
      [](const std::vector<std::string>& a) -> errors::Result<bool> { return a[0] == "42"; });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string out = Drain(master);
  // The escape byte has to appear as the four characters \x1b and the bell as \a; the rest of the
  // question is unchanged.
  EXPECT_NE(out.find("\\x1b[2J\\x1b]0;title\\aCode: "), std::string::npos) << out;
  // Looks through the whole output, echo included, for a raw escape or bell byte, not just at the
  // question.
  EXPECT_EQ(out.find_first_of("\x1b\x07"), std::string::npos) << out;
  ::close(master);
  ::close(slave);
}

// The terminal's own side of a pty, noting with every write whether the
// terminal echoed at that moment.
class EchoNotingDevice : public terminal::ReadWriterWithFD {
 public:
  // Borrows the descriptor: the test opens it and closes it after use, and this class never does.
  explicit EchoNotingDevice(int fd) : fd_(fd) {}
  uintptr_t Fd() const override { return static_cast<uintptr_t>(fd_); }
  // Blocks in read and ignores the context, so a test must have input queued before a prompt reads
  // from it.
  errors::Result<size_t> Read(const ctx::Context&, std::span<uint8_t> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return errors::Fail(errors::New("read failed"));
    return static_cast<size_t>(n);
  }
  errors::Status Write(std::string_view data) override {
    termios mode{};
    // The mode is read before the bytes go out, so the note describes the terminal as it was when
    // the text appeared, not after a later change.
    const bool echo = ::tcgetattr(fd_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
    writes.push_back({std::string(data), echo});
    // A short write counts as a failure, since part of the prompt would be missing.
    if (::write(fd_, data.data(), data.size()) != ssize_t(data.size())) {
      return errors::Fail(errors::New("write failed"));
    }
    return {};
  }

  struct Written {
    std::string text;
    bool echo;
  };
  std::vector<Written> writes;

 private:
  int fd_;
};

// Every hidden prompt is written with the terminal's echo already off.
TEST(RealConsoleTest, HiddenPromptsAreWrittenWithEchoAlreadyOff) {
  // Both callbacks that read hidden input are run through the same check, each with the prompt
  // text it should write.
  struct Case {
    const char* name;
    std::string prompt;
    std::function<errors::Status(ConsoleAuthenticationEntry&)> ask;
  } cases[] = {
      {"password", "u@t's password: ",
       [](ConsoleAuthenticationEntry& e) {
         return e.PasswordCallback(ctx::Background(), "t", "u",
                                   [](const std::string&) -> errors::Result<bool> { return true; });
       }},
      {"keyboard-interactive", "Code: ",
       [](ConsoleAuthenticationEntry& e) {
         return e.KBInteractiveCallback(
             ctx::Background(), "t", "u", {{"Code:", false}},
             [](const std::vector<std::string>&) -> errors::Result<bool> { return true; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The answer is queued before the prompter starts, because the device's read blocks and nobody
    // types later.
    ASSERT_EQ(::write(master, "x\r", 2), 2);
    // The device and the test share one descriptor, so the mode read from it at the end is that of
    // the terminal the prompter changed.
    auto device = std::make_shared<EchoNotingDevice>(slave);
    ConsoleAuthenticationEntry entry(std::make_shared<RealConsoleInteraction>(
        std::make_shared<terminal::ConsolePrompter>(device, slog::Logger())));
    ASSERT_TRUE(c.ask(entry));
    // Guards against an empty pass: if no write contained the prompt, the loop would check nothing
    // and still succeed.
    bool shown = false;
    for (const auto& w : device->writes) {
      // Other writes, such as the line end after the read, may happen with echo in either state,
      // so only those containing the prompt are judged.
      if (w.text.find(c.prompt) == std::string::npos) continue;
      shown = true;
      EXPECT_FALSE(w.echo) << "echo was on when the prompt was written";
    }
    EXPECT_TRUE(shown);
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "the mode is put back";
    ::close(master);
    ::close(slave);
  }
}

// One CPU shared with a spinning thread for as long as it lives: the
// threads a test starts meanwhile inherit the pinning.
class OneBusyCPU {
 public:
  // The old mask is saved first so the destructor can restore it. Affinity calls with 0 act on the
  // calling thread, so the object must be created and destroyed on the same thread.
  OneBusyCPU() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the CPU the thread is running on now, which its mask is sure to allow.
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    // Started after the pinning so that it inherits it; started earlier, it could spin on another
    // CPU and leave this one idle.
    spinner_ = std::thread([this] {
      // Relaxed order is enough, as the flag only ends the loop and no other data is passed
      // through it.
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  // The flag is set before the join, which would otherwise wait for ever on the spinning thread.
  ~OneBusyCPU() {
    stop_ = true;
    spinner_.join();
    ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_{};
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

// A script or a password manager answers a hidden prompt the instant it
// shows: the terminal must not echo even that answer. Both hidden prompts,
// many times over on one busy CPU, where the answer comes soonest.
TEST(RealConsoleTest, AnAnswerTypedTheInstantAHiddenPromptShowsIsNotEchoed) {
  // Must exist before the answerer threads are started, so that they share the one CPU with the
  // prompter and the spinner.
  OneBusyCPU busy;
  const std::string secret = "S3cr3t-answer";
  // Two separate signs of trouble: the echo flag still set when the answer was typed, and the
  // secret itself in the terminal's output.
  int echoing_at_prompt = 0, echoed = 0;
  constexpr int kRuns = 1000;
  for (int run = 0; run < kRuns; ++run) {
    // Even runs ask for a password and odd ones a keyboard-interactive question, so 1000 runs give
    // 500 of each.
    const bool password = run % 2 == 0;
    const std::string prompt = password ? "u@t's password: " : "One-time code: ";
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    auto entry = NewAuthenticationEntry(name);
    ASSERT_TRUE(entry.has_value());
    // Written after the prompter is done, so everything echoed comes before.
    const std::string end_mark = "\x01end\x01";
    // The answerer thread alone touches this and echo_on while it runs; the test reads them only
    // after the join, so no lock is needed.
    std::string out;
    bool echo_on = false;
    std::thread answerer([&] {
      // Woken by the prompt, it runs before the prompter goes on.
      sched_param rt{};
      // A thread under SCHED_FIFO, even at priority 1, preempts ordinary threads on its CPU when
      // it wakes. The result is ignored because setting it may need a privilege; the test then
      // still runs, with less exact timing.
      rt.sched_priority = 1;
      (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &rt);
      bool answered = false;
      // Searches everything gathered so far, not the latest piece, because one read may end in the
      // middle of the mark or the prompt.
      while (out.find(end_mark) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        // Ten seconds without output ends the thread, so a lost end mark shows up as a failed
        // check below and not as a join that never returns.
        if (::poll(&p, 1, 10000) != 1) return;
        char buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return;
        out.append(buf, size_t(n));
        // The flag keeps the secret from being typed again each time more output arrives; the
        // prompt stays in out, so the search alone would match every time.
        if (!answered && out.find(prompt) != std::string::npos) {
          const std::string typed = secret + "\r";
          answered = ::write(master, typed.data(), typed.size()) == ssize_t(typed.size());
          termios mode{};
          // Sampled straight after typing, through the slave side, to catch a terminal still
          // echoing when the answer arrived.
          echo_on = ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
        }
      }
    });
    errors::Status st;
    if (password) {
      st = (*entry)->PasswordCallback(
          ctx::Background(), "t", "u",
          [&](const std::string& pw) -> errors::Result<bool> { return pw == secret; });
    } else {
      st = (*entry)->KBInteractiveCallback(
          ctx::Background(), "t", "u", {{"One-time code:", false}},
          [&](const std::vector<std::string>& a) -> errors::Result<bool> {
            return a[0] == secret;
          });
    }
    // Written to the same terminal once the callback has returned, so it follows the prompt and
    // any echo, and tells the answerer to stop.
    EXPECT_EQ(::write(slave, end_mark.data(), end_mark.size()), ssize_t(end_mark.size()));
    // Joined before the ASSERTs: they return from the test on failure, and destroying a thread
    // that is still joinable terminates the program.
    answerer.join();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Without the mark the answerer stopped early, and not finding the secret in a partial output
    // would prove nothing.
    ASSERT_NE(out.find(end_mark), std::string::npos) << out;
    if (echo_on) ++echoing_at_prompt;
    // The program does not print the secret itself, so finding it in the output means that the
    // terminal echoed it.
    if (out.find(secret) != std::string::npos) ++echoed;
    // Lets go of the entry before the pty is closed, so it does not outlive the terminal it was
    // opened on.
    entry->reset();
    ::close(master);
    ::close(slave);
  }
  // Checked as totals after all runs, so a failure reports how often it happened, which helps with
  // a fault that depends on timing.
  EXPECT_EQ(echoing_at_prompt, 0) << "of " << kRuns;
  EXPECT_EQ(echoed, 0) << "of " << kRuns;
}

}  // namespace
}  // namespace local::sshclient
