// sshkit's console prompts on a real pseudo-terminal that is the program's
// controlling terminal, and in a session without one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "build_paths.h"
#include "testing/pty_program.h"

namespace {

using namespace std::chrono_literals;
using vdktest::PtyOptions;
using vdktest::PtyProgram;

// Typing before the hidden read switched the terminal to raw mode would let
// the terminal's own line editing handle the keys.
bool WaitForRawMode(PtyProgram& p) {
  // At most 400 polls of 25 ms, so a program that never changes its terminal fails the test after
  // about ten seconds instead of hanging it.
  for (int i = 0; i < 400; ++i) {
    // Any difference from the settings at the start counts as raw mode; which flags changed is not
    // looked at.
    if (p.Stty() != p.InitialStty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The secret is "p" followed by the two UTF-8 bytes of "ä", so one run covers both a refused
// answer and the editing of a multi-byte character.
TEST(AskPasswordTest, AsksAgainAfterAWrongAnswerAndTakesACorrectedCharacter) {
  PtyProgram p(SSHKIT_PATH, {"ask-password", "deploy", "db1", "p\xc3\xa4"});
  const std::string prompt = "deploy@db1's password: ";
  ASSERT_TRUE(p.WaitFor(prompt));
  ASSERT_TRUE(WaitForRawMode(p));
  p.Type("wrong\r");
  // Waiting for the prompt alone would succeed at once on the first one, so the wait is for both
  // prompts with the line break between them.
  ASSERT_TRUE(p.WaitFor(prompt + "\n" + prompt));
  // The second prompt starts a hidden read of its own, so its switch to raw mode is awaited afresh
  // before typing.
  ASSERT_TRUE(WaitForRawMode(p));
  // "pö", backspace, "ä": the backspace takes the whole "ö".
  p.Type("p\xc3\xb6\x7f\xc3\xa4\r");
  // Were the backspace to take a single byte, the answer would be "p", C3, C3, A4; the command
  // would refuse it and ask a third time, and the checks below would fail.
  p.Finish();
  EXPECT_EQ(p.Status(), 0) << p.Output();
  EXPECT_EQ(p.Output(), "accepted\n");
  // Nothing typed is shown; each hidden read is followed by a line break.
  EXPECT_EQ(p.Transcript(), prompt + "\n" + prompt + "\n");
  // The program has ended by now, so this shows that it left the terminal as it found it.
  EXPECT_EQ(p.Stty(), p.InitialStty());
}

// Each signal gets a fresh program, as neither run survives its signal.
TEST(AskPasswordTest, ASignalEndingTheProgramDuringTheHiddenReadPutsTheTerminalBack) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    PtyProgram p(SSHKIT_PATH, {"ask-password", "deploy", "db1", "x"});
    ASSERT_TRUE(p.WaitFor("deploy@db1's password: "));
    // Without this wait the signal could arrive before the terminal was changed, and the last
    // check would then hold without anything having been restored.
    ASSERT_TRUE(WaitForRawMode(p));
    p.Signal(sig);
    ASSERT_TRUE(p.Wait());
    // The status has to name the signal itself: a handler that tidied up and then exited normally
    // would hide from the parent why the program ended.
    EXPECT_TRUE(WIFSIGNALED(p.Status()) && WTERMSIG(p.Status()) == sig) << p.Status();
    EXPECT_EQ(p.Stty(), p.InitialStty());
  }
}

// No prompt can be shown, yet the error reads the same as after too many refusals. Comparing the
// whole output also shows that "accepted" was not printed.
TEST(AskPasswordTest, WithoutAControllingTerminalNobodyIsAsked) {
  PtyProgram p(SSHKIT_PATH, {"ask-password", "deploy", "db1", "x"}, PtyOptions().WithoutTerminal());
  p.Finish();
  EXPECT_NE(p.Status(), 0);
  EXPECT_EQ(p.Output(), "sshkit: Maximum number of password prompts exceeded\n");
}

// The common beginning of the texts for statuses 1, 2 and 4. The fingerprint and key type are the
// fixed arguments AskHostkey passes, and the comparison is exact, so a change of wording in the
// client has to be repeated here.
const std::string kChanged =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Someone could be eavesdropping on you right now (person-in-the-middle attack)!\n"
    "It is also possible that a host key has just been changed.\n"
    "The fingerprint for the ssh-ed25519 key sent by the remote host is\n"
    "SHA256:test.\n";

// Statuses 7, 8 and 9 differ just in the phrase about the address's key. The 4 at the end is the
// line number AskHostkey gives its address entry; its host entry has 3.
std::string Spoofing(const std::string& phrase) {
  return "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
         "@       WARNING: POSSIBLE DNS SPOOFING DETECTED!          @\n"
         "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
         "The ssh-ed25519 host key for srv1 has changed,\n"
         "and the key for the corresponding IP address 192.0.2.7:22\n" +
         phrase +
         ". This could either mean that\n"
         "DNS SPOOFING is happening or the IP address for the host\n"
         "and its host key have changed at the same time.\n"
         "Offending ssh-ed25519 key for IP in /tmp/known_hosts:4\n";
}

// Status 6 is left out because it is the one that asks; the next test covers it.
TEST(AskHostkeyTest, EveryStatusShowsItsTextsAndDecidesWithoutAsking) {
  struct Case {
    std::string status;
    std::string shown;
    std::string decision;
  };
  // The line number tells which entry is blamed: status 1 points at the host's entry (3), status 4
  // at the address's (4). Statuses 0 and 11 both show nothing, yet decide differently.
  const Case cases[] = {
      {"0", "", "accept"},
      {"1", kChanged + "Offending ssh-ed25519 key in /tmp/known_hosts:3\n", "refuse"},
      {"2",
       kChanged +
           "The authenticity of host srv1 cannot be be established.\n"
           "ssh-ed25519 key fingerprint is SHA256:test; but keys of different type are already "
           "known for this host.\n",
       "refuse"},
      {"3",
       "Warning: Permanently added the ssh-ed25519 host key for IP address '192.0.2.7:22' to the "
       "list of known hosts.\n",
       "accept"},
      {"4", kChanged + "Offending ssh-ed25519 key in /tmp/known_hosts:4\n", "refuse"},
      {"5",
       "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
       "@       WARNING: REVOKED HOST KEY DETECTED!               @\n"
       "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
       "The ssh-ed25519 host key for srv1 is marked as revoked.\n"
       "This could mean that a stolen key is being used to\n"
       "impersonate this host.\n"
       "Offending ssh-ed25519 key in /tmp/known_hosts:3\n",
       "refuse"},
      {"7", Spoofing("is unchanged"), "refuse"},
      {"8", Spoofing("is unknown"), "refuse"},
      {"9", Spoofing("Has different value"), "refuse"},
      {"10",
       "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
       "@        WARNING: CERTIFICATE INVALID!                    @\n"
       "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
       "This means that the key the host srv1 presented was not signed\n"
       "by the CA that it claimed to be signed by.\n"
       "This could be malicious\n",
       "refuse"},
      {"11", "", "refuse"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    PtyProgram p(SSHKIT_PATH, {"ask-hostkey", tc.status});
    p.Finish();
    // A refusal exits with 0 too, since the command reports the decision as its output and keeps
    // failure codes for errors.
    EXPECT_EQ(p.Status(), 0) << p.Output();
    EXPECT_EQ(p.Output(), tc.decision + "\n");
    // An exact match, so a question added to one of these texts would fail here.
    EXPECT_EQ(p.Transcript(), tc.shown);
  }
}

// This answer is read as a visible line, so there is no wait for raw mode and the typed lines end
// in "\n".
TEST(AskHostkeyTest, AnUnknownHostIsAskedUntilTheAnswerIsYesOrNo) {
  const std::string question =
      "The authenticity of host srv1 cannot be be established.\n"
      "ssh-ed25519 key fingerprint is SHA256:test.\n"
      "Add to known_hosts?: ";
  struct Case {
    std::string answer;
    std::string decision;
  };
  // Case and surrounding blanks do not matter, as "  YES " accepts, but the word must be whole:
  // the "y" typed first is quoted back and asked again.
  for (const Case& tc : {Case{"  YES ", "accept"}, Case{"No", "refuse"}}) {
    SCOPED_TRACE(tc.answer);
    PtyProgram p(SSHKIT_PATH, {"ask-hostkey", "6"});
    ASSERT_TRUE(p.WaitFor(question));
    p.Type("y\n");
    ASSERT_TRUE(p.WaitFor("(\"y\") Please type 'yes' or 'no': "));
    p.Type(tc.answer + "\n");
    p.Finish();
    EXPECT_EQ(p.Status(), 0) << p.Output();
    EXPECT_EQ(p.Output(), tc.decision + "\n");
    // The terminal echoes what was typed.
    EXPECT_EQ(p.Transcript(),
              question + "y\n(\"y\") Please type 'yes' or 'no': " + tc.answer + "\n");
  }
}

}  // namespace
