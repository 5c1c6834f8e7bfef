// The console driven through a real pseudo-terminal that is the controlling
// terminal of a small program (tty_probe), as a person would use it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "build_paths.h"
#include "testing/pty_program.h"
#include "text/strings.h"
#include "text/text.h"

namespace vdk::interaction {
namespace {

using vdktest::Find;
using vdktest::PtyOptions;
using vdktest::PtyProgram;

// Reports carry quoted values, booleans included, so each expected value passes through Q. An
// empty value reported as Q("") is distinct from a line that was never reported.
std::string Q(std::string_view s) { return text::Quote(s); }

// Runs the probe on a terminal; the caller types and then calls Done.
class Probe {
 public:
  // The first argument picks the probe's scenario, the rest are its inputs.
  explicit Probe(const std::vector<std::string>& args, PtyOptions opts = {})
      : p_(VDK_TTY_PROBE, args, opts) {}

  PtyProgram& operator*() { return p_; }
  PtyProgram* operator->() { return &p_; }

  // Finishes the run and checks what holds after every prompt: the program
  // ended normally, the terminal has its settings back, and nothing went to
  // standard output or standard error.
  std::vector<std::pair<std::string, std::string>> Done() {
    // Finish comes first, so the status, transcript and settings below are those of a completed
    // run. The checks are EXPECT because the ASSERT macros return without a value and compile only
    // in void functions.
    auto lines = p_.Finish();
    EXPECT_EQ(Find(lines, "done"), Q("true")) << p_.Transcript();
    // WEXITSTATUS has a meaning only when WIFEXITED holds, hence the order.
    EXPECT_TRUE(WIFEXITED(p_.Status()) && WEXITSTATUS(p_.Status()) == 0) << p_.Status();
    EXPECT_EQ(p_.Stty(), p_.InitialStty());
    EXPECT_EQ(p_.Output(), "");
    return lines;
  }

 private:
  PtyProgram p_;
};

TEST(Console, YesNoQuestionAnswersYesOnlyForYOrYes) {
  struct Case {
    std::string typed;
    bool yes;
  };
  // "ye" and "yess" show that the whole word is compared, not a prefix. The empty text is a bare
  // Enter and takes the default, no.
  const Case cases[] = {{"y", true},   {"Y", true},     {"YES", true}, {" yes ", true},
                        {"ye", false}, {"yess", false}, {"n", false},  {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Q(c.typed));
    Probe probe({"confirm", "Delete the folder"});
    // Typing starts only once the question is on screen, so the echo has a fixed place after it. A
    // failed ASSERT ends the whole test, not just this case.
    ASSERT_TRUE(probe->WaitFor("Delete the folder [y/N]? ")) << probe->Transcript();
    probe->Type(c.typed + "\r");
    auto lines = probe.Done();
    // The echo keeps what was typed: " yes " appears with both spaces, since trimming affects only
    // the comparison.
    EXPECT_EQ(probe->Transcript(), "Delete the folder [y/N]? " + c.typed + "\n");
    EXPECT_EQ(Find(lines, "result"), Q(c.yes ? "true" : "false"));
    EXPECT_EQ(Find(lines, "err"), Q(""));
    EXPECT_EQ(Find(lines, "closed"), Q("true"));
  }
}

TEST(Console, EnterEndsTheLineWhateverTheTerminalTranslates) {
  // Enter sends a carriage return, which the user's settings may drop or
  // turn into a line feed; ^J (a line feed) ends the line too.
  const std::vector<std::string> settings[] = {{"icrnl"}, {"-icrnl", "igncr"}, {"inlcr"}};
  // Three settings times two keys make six runs. Under igncr the terminal itself discards "\r", so
  // a prompt that left that setting in force would wait for a line end that never comes; inlcr
  // alters the other key, "\n".
  for (const auto& stty : settings) {
    for (const char* enter : {"\r", "\n"}) {
      SCOPED_TRACE(stty.back() + " " + Q(enter));
      Probe probe({"confirm", "Go on"}, PtyOptions().Stty(stty));
      ASSERT_TRUE(probe->WaitFor("Go on [y/N]? "));
      probe->Type(std::string("y") + enter);
      auto lines = probe.Done();
      EXPECT_EQ(Find(lines, "result"), Q("true"));
    }
  }
}

TEST(Console, FailedReadAnswersNoWithoutAnError) {
  // A hang-up also raises SIGHUP, whose default action ends a process; this one has to live on to
  // report its answer.
  Probe probe({"confirm", "Go on"}, PtyOptions().Set("PROBE_IGNORE_HUP=1"));
  ASSERT_TRUE(probe->WaitFor("Go on [y/N]? "));
  probe->HangUp();
  // Finish is called directly rather than through Done, whose comparison of settings needs a
  // terminal that is still connected.
  auto lines = probe->Finish();
  // The read error is turned into a plain no: the caller sees false with an empty err, unlike a
  // terminal that cannot be opened, which sets err.
  EXPECT_EQ(Find(lines, "result"), Q("false"));
  EXPECT_EQ(Find(lines, "err"), Q(""));
  EXPECT_EQ(Find(lines, "done"), Q("true"));
}

TEST(Console, UnenrollShowsTheEnrolmentThenAsks) {
  // The description holds a line break, which must reach the terminal as it is; the transcript
  // below shows it on two lines between blank ones.
  Probe probe({"unenroll", "Team: acme\nUser: ann"});
  ASSERT_TRUE(probe->WaitFor("[y/N]? "));
  probe->Type("yes\r");
  auto lines = probe.Done();
  EXPECT_EQ(probe->Transcript(),
            "Are you sure you wish to unenroll from the following team:\n\n"
            "Team: acme\nUser: ann\n\n"
            "Do you wish to unenroll from this team? [y/N]? yes\n");
  EXPECT_EQ(Find(lines, "result"), Q("true"));
}

TEST(Console, ExitPromptAcknowledgesAnyLineOrTheContextsEnd) {
  {
    Probe probe({"exit", "Enter any key to exit?"});
    ASSERT_TRUE(probe->WaitFor("Enter any key to exit?\n"));
    probe->Type("\r");
    auto lines = probe.Done();
    // The first line feed ends the message, the second is the echo of Enter. An empty line is
    // enough to acknowledge.
    EXPECT_EQ(probe->Transcript(), "Enter any key to exit?\n\n");
    EXPECT_EQ(Find(lines, "result"), Q("true"));
    EXPECT_EQ(Find(lines, "err"), Q(""));
  }
  {
    // Nobody types here; the third argument limits the caller's context, and its end finishes the
    // prompt.
    Probe probe({"exit", "Enter any key to exit?", "200"});
    auto lines = probe.Done();
    EXPECT_EQ(probe->Transcript(), "Enter any key to exit?\n");
    // The result is true in both runs, so only err tells an acknowledged prompt from an expired
    // one.
    EXPECT_EQ(Find(lines, "result"), Q("true"));
    EXPECT_EQ(Find(lines, "err"), Q("context deadline exceeded"));
  }
}

TEST(Console, AnAbandonedReadLeavesInputToTheNextPrompt) {
  // One process puts both questions: the first runs into its limit, the second is answered.
  Probe probe({"exit-then-confirm", "Enter any key to exit?", "200", "Next"});
  ASSERT_TRUE(probe->WaitFor("Next [y/N]? "));
  probe->Type("y\r");
  auto lines = probe.Done();
  EXPECT_EQ(Find(lines, "err"), Q("context deadline exceeded"));
  EXPECT_EQ(Find(lines, "result"), Q("true"));
  // The "y" must be echoed after "Next". A read left behind by the first prompt would compete for
  // that key and could swallow it.
  EXPECT_EQ(probe->Transcript(), "Enter any key to exit?\nNext [y/N]? y\n");
}

TEST(Console, UsernameChoiceTakesANameBeforeAPosition) {
  struct Case {
    std::string typed;
    std::string username;  // empty: refused
  };
  // The list reads 0: alice, 1: 2, 2: carol. Typing "2" therefore picks the user named "2" and not
  // carol at position 2, while " 1 " matches no name and falls back to position 1, again "2".
  // "Carol" fails because names are case-sensitive, and "3" is one past the last position.
  const Case cases[] = {
      {"0", "alice"}, {"2", "2"}, {" 1 ", "2"}, {"carol", "carol"},
      {"Carol", ""},  {"3", ""},  {"-1", ""},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Q(c.typed));
    Probe probe({"ad", "alice", "2", "carol"});
    ASSERT_TRUE(probe->WaitFor("Enter a username from the above list: "));
    probe->Type(c.typed + "\r");
    // The password is asked for only after a name was accepted; a refusal ends the request, so
    // waiting for that prompt would fail.
    if (!c.username.empty()) {
      ASSERT_TRUE(probe->WaitFor("as user " + c.username + ": "));
      probe->Type("pw\r");
    }
    auto lines = probe.Done();
    EXPECT_EQ(Find(lines, "username"), Q(c.username));
    EXPECT_EQ(Find(lines, "password"), Q(c.username.empty() ? "" : "pw"));
    // The error quotes the trimmed input, so a bare Enter gives a pair of empty quotes.
    EXPECT_EQ(Find(lines, "err"),
              Q(c.username.empty()
                    ? "invalid username choice: " + Q(std::string(text::TrimSpace(c.typed)))
                    : ""));
  }
}

TEST(Console, UsernameListEchoesAndErasesAndThePasswordShowsNothing) {
  Probe probe({"ad", "alice", "bob"});
  ASSERT_TRUE(probe->WaitFor("Enter a username from the above list: "));
  // Backspace and delete erase; a control character is dropped unseen.
  probe->Type(
      "x\b\x01"
      "1x\x7f\r");
  ASSERT_TRUE(probe->WaitFor("as user bob: "));
  // The keys leave "scret": delete removes the 3 and the control character is dropped. The
  // literals are split because a hex escape takes every hex digit after it, so "\x7f" directly
  // followed by "c" would become one longer escape.
  probe->Type(
      "s3\x7f"
      "cr\x01"
      "et\r");
  auto lines = probe.Done();
  // Each erase is echoed as back, space, back. The name line ends up as "1", which is bob's
  // position. The password line shows only the final line feed, with no trace of typed or erased
  // keys.
  EXPECT_EQ(probe->Transcript(),
            "The following usernames are available to access this server:\n"
            "0: alice\n"
            "1: bob\n"
            "Enter a username from the above list: x\b \b1x\b \b\n"
            "Enter the password to RDP to this server as user bob: \n");
  EXPECT_EQ(Find(lines, "username"), Q("bob"));
  EXPECT_EQ(Find(lines, "password"), Q("scret"));
}

TEST(Console, OneUsernameGoesStraightToThePassword) {
  Probe probe({"ad", "solo"});
  // This short text would also match a list line such as "0: solo"; the exact transcript below is
  // what proves that no list was shown.
  ASSERT_TRUE(probe->WaitFor(": "));
  probe->Type("pw\r");
  auto lines = probe.Done();
  EXPECT_EQ(probe->Transcript(), "Enter the password to RDP to this server as user solo: \n");
  EXPECT_EQ(Find(lines, "username"), Q("solo"));
}

// With an empty list no position exists, so even "0" is refused, yet the question is still put.
TEST(Console, NoUsernamesRefuseEveryInput) {
  Probe probe({"ad"});
  ASSERT_TRUE(probe->WaitFor("Enter a username from the above list: "));
  probe->Type("0\r");
  auto lines = probe.Done();
  EXPECT_EQ(Find(lines, "err"), Q("invalid username choice: \"0\""));
}

TEST(Console, AccessRequestNoticeShowsTheRequestIdNotTheResource) {
  Probe probe({"pending", "req-42", "db-prod"});
  // Nothing is typed: the notice has to finish without an answer.
  auto lines = probe.Done();
  EXPECT_EQ(probe->Transcript(),
            "Sent access request. Request ID: req-42\nRetry after access request is approved\n");
  EXPECT_EQ(Find(lines, "err"), Q(""));
}

TEST(Console, WarningIsWrittenToTheTerminal) {
  Probe probe({"warn", "The SSH configuration has problems"});
  auto lines = probe.Done();
  // The message was passed without a line feed; the console adds it.
  EXPECT_EQ(probe->Transcript(), "The SSH configuration has problems\n");
  EXPECT_EQ(Find(lines, "err"), Q(""));
}

TEST(Console, TwoQuestionsFromTwoTasksAreShownOneAfterTheOther) {
  Probe probe({"two", "First", "Second"});
  ASSERT_TRUE(probe->WaitFor("First [y/N]? "));
  probe->Type("y\r");
  // The second question may appear only once the first is answered. If both were written at once,
  // the transcript would show "Second" ahead of the echoed "y".
  ASSERT_TRUE(probe->WaitFor("Second [y/N]? "));
  probe->Type("n\r");
  auto lines = probe.Done();
  EXPECT_EQ(probe->Transcript(), "First [y/N]? y\nSecond [y/N]? n\n");
  // Answers are reported under their question's text, and the two differ, so a swap between the
  // callers would show.
  EXPECT_EQ(Find(lines, "First"), Q("true"));
  EXPECT_EQ(Find(lines, "Second"), Q("false"));
}

TEST(Console, InterruptStopsTheProcessAndRestoresTheTerminal) {
  // The program is used without Probe because Done expects a normal exit, and this run has to die
  // from a signal.
  PtyProgram p(VDK_TTY_PROBE, {"confirm", "Go on"});
  ASSERT_TRUE(p.WaitFor("Go on [y/N]? "));
  // Without this check the comparison at the end would also pass for a prompt that never changed
  // the settings.
  EXPECT_NE(p.Stty(), p.InitialStty()) << "the prompt should have its own settings";
  // This is the byte that Ctrl-C sends.
  p.Type("\x03");
  ASSERT_TRUE(p.Wait());
  // The process must end by SIGINT itself, so a parent such as a shell sees an interrupt and not
  // an ordinary exit code.
  EXPECT_TRUE(WIFSIGNALED(p.Status()) && WTERMSIG(p.Status()) == SIGINT) << p.Status();
  EXPECT_EQ(p.Stty(), p.InitialStty());
}

// A run in the background of its terminal (a shell's `... &` job) is
// stopped by any change of the terminal's settings. Only a question that
// must be put may take the terminal, and then it stops as ssh's own prompt
// would; an answer found without asking, and a notice, go on untouched.
TEST(Console, InTheBackgroundOnlyAQuestionTakesTheTerminal) {
  struct Case {
    std::vector<std::string> args;
    std::string stopped;     // empty: never stopped
    std::string transcript;  // what reached the terminal
  };
  // "Stopped (tty output)" is the text for SIGTTOU. One offered method ("1") is taken without
  // asking, whereas a single user name still needs a password and so stops.
  const Case cases[] = {
      {{"uam", "90000", "1"}, "", ""},
      {{"uam-gen", "90000", "1"}, "", ""},
      {{"ad", "solo"}, "Stopped (tty output)", ""},
      {{"warn", "careful"}, "", "careful\n"},
      {{"pending", "req-42", "db-prod"},
       "",
       "Sent access request. Request ID: req-42\nRetry after access request is approved\n"},
      {{"confirm", "Go on"}, "Stopped (tty output)", ""},
      {{"uam", "90000"}, "Stopped (tty output)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    PtyProgram p(VDK_TTY_PROBE, c.args, PtyOptions().Set("PROBE_BACKGROUND=1"));
    auto lines = p.Finish();
    // A run that was never stopped has no such line, which value_or turns into the empty text.
    EXPECT_EQ(Find(lines, "stopped").value_or(""), c.stopped.empty() ? "" : Q(c.stopped));
    if (c.stopped.empty()) {
      EXPECT_EQ(Find(lines, "done"), Q("true"));
      EXPECT_EQ(Find(lines, "err"), Q(""));
    }
    EXPECT_TRUE(WIFEXITED(p.Status()) && WEXITSTATUS(p.Status()) == 0) << p.Status();
    // A stopped question leaves an empty transcript: it stops before its text is written.
    EXPECT_EQ(p.Transcript(), c.transcript);
    EXPECT_EQ(p.Stty(), p.InitialStty());
    EXPECT_EQ(p.Output(), "");
  }
}

// The open error must arrive as an answer on a queue that is then closed, so a caller waiting on
// it does not hang.
TEST(Console, WithoutATerminalEveryAnswerCarriesTheOpenError) {
  const auto no_tty = PtyOptions().WithoutTerminal();
  {
    PtyProgram p(VDK_TTY_PROBE, {"confirm", "Go on"}, no_tty);
    auto lines = p.Finish();
    EXPECT_EQ(Find(lines, "err"), Q("error opening tty: open /dev/tty: no such device or address"));
    EXPECT_EQ(Find(lines, "result"), Q("false"));
    EXPECT_EQ(Find(lines, "closed"), Q("true"));
  }
  {
    PtyProgram p(VDK_TTY_PROBE, {"warn", "careful"}, no_tty);
    auto lines = p.Finish();
    EXPECT_EQ(Find(lines, "err"), Q("error opening tty: open /dev/tty: no such device or address"));
    // The warning is not diverted to standard output or standard error when the terminal is
    // missing.
    EXPECT_EQ(p.Output(), "");
  }
}

}  // namespace
}  // namespace vdk::interaction

namespace vdk::interaction {
namespace {

// The listing of the three probe methods, conditions aligned per method.
const std::string kMethodListing =
    "The following access methods are available to access \"web-1\":\n"
    "1: admin (password)\n"
    "Available after approval\n"
    "Conditions:\n"
    "    Condition             Met?\n"
    "    Through the gateway   N/A\n"
    "    MFA                   -\n"
    "    Approved request      \u2713\n"
    "2: root (certificate)\n"
    "3: deploy\n"
    "Conditions:\n"
    "    Condition          Met?\n"
    "    Recorded gateway   N/A\n"
    "Select an access method from the above list: ";

// Both record forms answer the same way at the console.
class AccessMethodPrompt : public ::testing::TestWithParam<const char*> {};

TEST_P(AccessMethodPrompt, ListsTheMethodsAndTakesANumberFromOne) {
  struct Case {
    std::string typed;
    std::string chosen;  // empty: refused
  };
  // Positions count from one here, unlike the user names, so "0" is refused and so is "4" with
  // three methods. A sign, leading zeros and surrounding spaces are accepted as long as the number
  // is in range.
  const Case cases[] = {
      {"2", "root (certificate)"},
      {"+1", "admin (password)"},
      {" 3 ", "deploy"},
      {"003", "deploy"},
      {"0", ""},
      {"4", ""},
      {"two", ""},
      {"-1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Q(c.typed));
    // Without further arguments the probe offers all three methods of kMethodListing.
    Probe probe({GetParam()});
    ASSERT_TRUE(probe->WaitFor("Select an access method from the above list: "));
    probe->Type(c.typed + "\r");
    auto lines = probe.Done();
    EXPECT_EQ(probe->Transcript(), kMethodListing + c.typed + "\n");
    EXPECT_EQ(Find(lines, "choice"), Q(c.chosen));
    EXPECT_EQ(Find(lines, "err"), Q(c.chosen.empty() ? "invalid access method choice: " +
                                                           Q(std::string(text::TrimSpace(c.typed)))
                                                     : ""));
  }
}

TEST_P(AccessMethodPrompt, TimeLimitGivesTheTimeoutErrorAndRestoresTheTerminal) {
  Probe probe({GetParam(), "300"});
  ASSERT_TRUE(probe->WaitFor("Select an access method from the above list: "));
  auto lines = probe.Done();
  // The expired limit has its own error text here, not the context's "context deadline exceeded"
  // that the exit prompt reports.
  EXPECT_EQ(Find(lines, "err"), Q("request for user access method timed out"));
  EXPECT_EQ(Find(lines, "choice"), Q(""));
}

TEST_P(AccessMethodPrompt, OneMethodIsTakenAtOnceAndNoneIsAnError) {
  {
    // The one offered method is taken although a condition is unmet.
    Probe probe({GetParam(), "90000", "1"});
    auto lines = probe.Done();
    EXPECT_EQ(probe->Transcript(), "");
    EXPECT_EQ(Find(lines, "choice"), Q("admin (password)"));
    EXPECT_EQ(Find(lines, "err"), Q(""));
  }
  {
    // The last argument is how many methods are offered. With none the answer is an error, and the
    // empty transcript shows that nothing was listed.
    Probe probe({GetParam(), "90000", "0"});
    auto lines = probe.Done();
    EXPECT_EQ(probe->Transcript(), "");
    EXPECT_EQ(Find(lines, "err"), Q("you have no assigned access methods to \"web-1\""));
  }
}

TEST(AccessMethodPromptForClientRecords, EndsWithTheTimeLimitAndLeavesInputToTheNextPrompt) {
  Probe probe({"uam-then-confirm", "300", "Next"});
  ASSERT_TRUE(probe->WaitFor("Next [y/N]? "));
  probe->Type("y\r");
  auto lines = probe.Done();
  EXPECT_EQ(Find(lines, "err"), Q("request for user access method timed out"));
  EXPECT_EQ(Find(lines, "result"), Q("true"));
  // The abandoned prompt writes no line feed, so the next question follows on the same line.
  EXPECT_EQ(probe->Transcript(), kMethodListing + "Next [y/N]? y\n");
}

TEST_P(AccessMethodPrompt, TheTimeLimitCountsTheWaitForTheConsole) {
  // "Busy" holds the console lock while the selection waits for it, and the limit runs during that
  // wait.
  Probe probe({"busy", GetParam(), "300"});
  ASSERT_TRUE(probe->WaitFor("Busy [y/N]? "));
  // The selection gives up while the other question still holds the
  // console, and never shows its list.
  ASSERT_TRUE(probe->WaitForReport("err"));
  // Answering "Busy" any earlier could free the lock within the limit, and the list would then be
  // shown.
  probe->Type("y\r");
  auto lines = probe.Done();
  EXPECT_EQ(Find(lines, "err"), Q("request for user access method timed out"));
  EXPECT_EQ(Find(lines, "result"), Q("true"));
  EXPECT_EQ(probe->Transcript(), "Busy [y/N]? y\n");
}

TEST_P(AccessMethodPrompt, ServiceTextsReachTheTerminalEscapedAndTheNumberTypedIsTheOneRead) {
  Probe probe({"uam-hostile", GetParam()});
  ASSERT_TRUE(probe->WaitFor("Select an access method from the above list: "));
  probe->Type("2\r");
  auto lines = probe.Done();
  // Written raw, the cursor-up and erase-line sequences would wipe lines already listed, and the
  // embedded line feed would start a false "2: admin" entry. Escaped, they stay visible text on
  // their own line, and the condition column is padded to the escaped width.
  EXPECT_EQ(probe->Transcript(),
            "The following access methods are available to access \"web-1\":\n"
            "1: read-only\\x1b[1A\\x1b[2K\n"
            "\\x1b]0;title\\a\\n2: admin\n"
            "Conditions:\n"
            "    Condition                         Met?\n"
            "    MFA\\x1b[1A\\x1b[2K\\x1b[1A\\x1b[2K   \u2713\n"
            "2: admin\n"
            "Select an access method from the above list: 2\n");
  EXPECT_EQ(Find(lines, "choice"), Q("admin"));
  EXPECT_EQ(Find(lines, "err"), Q(""));
}

// Each TEST_P above runs once per value, which GetParam passes to the probe as its scenario name.
INSTANTIATE_TEST_SUITE_P(Records, AccessMethodPrompt, ::testing::Values("uam", "uam-gen"));

}  // namespace
}  // namespace vdk::interaction
