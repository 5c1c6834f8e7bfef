// The authentication manager driven as the SSH library drives it: one call
// per attempt from the handshake thread, user callbacks scripted here (and
// once our own SSH server deciding the attempts).
#include "local/sshclient/auth_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>

#include "local/sshclient/client.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "sshutils/errors.h"
#include "testing/proc.h"
#include "testing/settle.h"

namespace local::sshclient {
namespace {

using namespace std::chrono_literals;

// A user callback that answers from a script and records what happened:
// how often it was started, how many times it asked, and how it ended.
class Script {
 public:
  explicit Script(std::vector<std::string> answers) : answers_(std::move(answers)) {}

  // The returned callback holds this Script by pointer, so the Script must outlive the manager
  // whose thread runs it. The tests keep that by declaring scripts before the manager.
  sshutils::PasswordCallbackFunc Password() {
    return [this](const ctx::Context&, const std::string& target, const std::string& user,
                  const sshutils::PasswordCheckerFunc& check) {
      Started(target, user);
      return Ended(Loop([&](const std::string& a) { return check(a); }));
    };
  }

  // One scripted answer fills the reply to every question of a challenge: with two prompts and the
  // script entry "a", the checker gets {"a", "a"}. With no prompts it gets an empty list.
  sshutils::KBInteractiveCallbackFunc KeyboardInteractive() {
    return [this](const ctx::Context&, const std::string& target, const std::string& user,
                  const std::vector<sshutils::Question>& qs,
                  const sshutils::KBInteractiveCheckerFunc& check) {
      Started(target, user);
      return Ended(Loop(
          [&](const std::string& a) { return check(std::vector<std::string>(qs.size(), a)); }));
    };
  }

  int starts() const { return starts_; }
  int prompts() const { return prompts_; }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // How the callback ended; waits for it.
  errors::Status Wait() {
    // The limit turns a callback that never ends into a failed expectation instead of a hung test.
    // The result is taken out of the future, so Wait may be called only once per Script.
    if (end_.wait_for(10s) != std::future_status::ready) {
      return errors::Fail(errors::New("callback still running"));
    }
    return end_.get();
  }

 private:
  void Started(const std::string& target, const std::string& user) {
    ++starts_;
    std::lock_guard lock(mu_);
    seen_ = user + "@" + target;
  }
  // Plays the person at the prompt: a checker result of false means the attempt was rejected and
  // the next answer is offered, true ends the callback without an error, and a checker error is
  // passed on as the callback's own.
  errors::Status Loop(const std::function<errors::Result<bool>(const std::string&)>& check) {
    for (;;) {
      // Past the end of the script the last answer repeats: with {"a", "b"}, prompts 0, 1 and 2
      // give "a", "b" and "b". The script needs at least one entry, since size() - 1 would wrap
      // around on an empty one.
      std::string a = answers_[std::min<size_t>(prompts_, answers_.size() - 1)];
      // Counted before the checker is called, so once TryAuthMethod has returned an answer,
      // prompts() already includes it.
      ++prompts_;
      auto ok = check(a);
      if (!ok) return errors::Fail(ok.error());
      if (*ok) return {};
    }
  }
  // The promise can be fulfilled once, so one Script serves one conversation to its end. The
  // status is also returned, because the manager needs it as the callback's result.
  errors::Status Ended(errors::Status st) {
    ended_.set_value(st);
    return st;
  }

  std::vector<std::string> answers_;
  std::atomic<int> starts_ = 0, prompts_ = 0;
  // Guards seen_, which the callback thread writes and the test thread reads; the counters are
  // atomic instead.
  std::mutex mu_;
  std::string seen_;
  std::promise<errors::Status> ended_;
  // Must stay below ended_: members are initialised in declaration order, and this one takes its
  // future from that promise.
  std::future<errors::Status> end_ = ended_.get_future();
};

TEST(AuthManagerTest, ThreeWrongPasswordsAreOneCallbackAskingThreeTimes) {
  Script user({"one", "two", "three"});
  // Declared after the scripts: its threads are joined before they go.
  authManager m;
  for (const char* want : {"one", "two", "three"}) {
    // Each call builds a new conversation object, but the second and third compare equal to the
    // running one and are dropped. TryAuthMethod then posts a failed outcome to the waiting
    // checker, which makes the script offer its next answer.
    auto r = m.TryAuthMethod(m.NewPasswordCb(ctx::Background(), user.Password(), "deploy", "db1"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->secret, want);
  }
  EXPECT_EQ(user.starts(), 1);
  EXPECT_EQ(user.prompts(), 3);
  EXPECT_EQ(user.seen(), "deploy@db1");
  // The library gives up: the callback waits in its checker until the
  // client ends, then ends with the checker's error.
  m.Close();
  auto end = user.Wait();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), ErrAuthMethodFailed()));
  // Still three: Close cancels the context, the checker returns an error rather than false, and
  // the loop stops without asking again.
  EXPECT_EQ(user.prompts(), 3);
}

TEST(AuthManagerTest, ARightSecondPasswordEndsTheCallbackCleanlyAtDone) {
  Script user({"wrong", "right"});
  authManager m;
  auto call = [&] {
    return m.TryAuthMethod(m.NewPasswordCb(ctx::Background(), user.Password(), "u", "t"));
  };
  EXPECT_EQ(call()->secret, "wrong");
  EXPECT_EQ(call()->secret, "right");
  // After "right" was handed over, the script still waits in its checker for the outcome. This
  // posts ok, and only then can the callback return.
  m.done();
  EXPECT_TRUE(user.Wait().has_value());
  EXPECT_EQ(user.prompts(), 2);
}

TEST(AuthManagerTest, AKeyboardInteractiveChallengeEndsThePasswordConversation) {
  Script pw({"pw"});
  Script kbd({"123456"});
  authManager m;
  EXPECT_EQ(m.TryAuthMethod(m.NewPasswordCb(ctx::Background(), pw.Password(), "u", "t"))->secret,
            "pw");
  // The user argument carries the challenge's name here. A conversation of the other kind never
  // compares equal, so the manager calls done on the password one before starting this one.
  auto r = m.TryAuthMethod(m.NewAuthKBInt(ctx::Background(), kbd.KeyboardInteractive(), "otp", "t",
                                          "", {"Code:"}, {false}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->answers, std::vector<std::string>{"123456"});
  EXPECT_TRUE(pw.Wait().has_value());  // told ok
  EXPECT_EQ(kbd.starts(), 1);
  EXPECT_EQ(kbd.seen(), "otp@t");
}

TEST(AuthManagerTest, ChallengesContinueOnlyWhenNameInstructionAndPromptsRepeat) {
  Script kbd({"a", "b"});
  Script second({"c"});
  Script empty({"unused"});
  authManager m;
  auto kb = [&](Script& s, std::string name, std::vector<std::string> prompts,
                std::vector<bool> echos) {
    return m.TryAuthMethod(m.NewAuthKBInt(ctx::Background(), s.KeyboardInteractive(), name, "t",
                                          "instr", prompts, echos));
  };
  EXPECT_EQ(kb(kbd, "n", {"P1:", "P2:"}, {false, true})->answers,
            (std::vector<std::string>{"a", "a"}));
  // Other echo flags: the same challenge, retried.
  EXPECT_EQ(kb(kbd, "n", {"P1:", "P2:"}, {true, false})->answers,
            (std::vector<std::string>{"b", "b"}));
  // Only the first script callback ran; the one passed with the changed echo flags was discarded
  // along with its conversation object.
  EXPECT_EQ(kbd.starts(), 1);
  // A further step with new prompts is a new conversation.
  EXPECT_EQ(kb(second, "n", {"P3:"}, {false})->answers, std::vector<std::string>{"c"});
  EXPECT_TRUE(kbd.Wait().has_value());
  // So is a challenge without questions: an empty answer list.
  auto r = kb(empty, "n", {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // An empty list still counts as an attempt, because the checker opened the gate for it. A
  // callback that never called its checker would produce an error instead.
  EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(empty.starts(), 1);
  EXPECT_TRUE(second.Wait().has_value());
}

TEST(AuthManagerTest, AnEndedContextFailsTheWaitingChecker) {
  Script user({"first"});
  authManager m;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  EXPECT_EQ(m.TryAuthMethod(m.NewPasswordCb(c, user.Password(), "u", "t"))->secret, "first");
  // The conversation's context derives from c, so this also ends the checker's wait for an outcome
  // that nobody has posted.
  cancel();
  auto end = user.Wait();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(), "authentication method failed");
  // The library's next call gets the callback's error, never a hang.
  auto r = m.TryAuthMethod(m.NewPasswordCb(c, user.Password(), "u", "t"));
  // The script reports its end slightly before the manager records it. Either order works: a gate
  // replaced before that is closed when the callback finishes, and one already closed is kept.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrAuthMethodFailed()));
}

TEST(AuthManagerTest, AFailingCallbackGivesItsErrorToTheLibrary) {
  const errors::Error own = errors::New("own error");
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string want;  // the message, or "" for `own` itself
  };
  const Case cases[] = {
      {"text", [] { throw std::string("typed text"); }, "typed text"},
      {"literal", [] { throw "a literal"; }, "a literal"},
      {"error", [&] { throw own; }, ""},
      {"std::exception", [] { throw std::runtime_error("what it says"); }, "what it says"},
      {"anything else", [] { throw 42; }, "Unknown exception in callback"},
  };
  // Each case needs its own manager: password conversations all compare equal, so with a shared
  // one the second case would continue the first, already finished, and never run its callback.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    authManager m;
    auto cb = [&](const ctx::Context&, const std::string&, const std::string&,
                  const sshutils::PasswordCheckerFunc&) -> errors::Status {
      tc.fail();
      return {};
    };
    auto r = m.TryAuthMethod(m.NewPasswordCb(ctx::Background(), cb, "u", "t"));
    ASSERT_FALSE(r.has_value());
    if (tc.want.empty()) {
      EXPECT_TRUE(errors::Is(r.error(), own));
    } else {
      // Thrown text, standard exceptions and unknown types arrive wrapped in CallbackException,
      // while a thrown errors::Error passes through unchanged.
      auto ex = errors::As<CallbackException>(r.error());
      ASSERT_NE(ex, nullptr) << r.error().Message();
      EXPECT_EQ(ex->M, tc.want);
      EXPECT_EQ(r.error().Message(), tc.want);
    }
  }
}

TEST(AuthManagerTest, WithoutAConsoleTheAttemptFailsAtOnce) {
  authManager m;
  auto r = m.TryAuthMethod(
      m.NewPasswordCb(ctx::Background(), NullCallbacks().PasswordCallback, "u", "t"));
  ASSERT_FALSE(r.has_value());
  // An error the callback returns reaches the library as it is, not replaced by
  // ErrAuthMethodFailed.
  EXPECT_TRUE(errors::Is(r.error(), sshutils::ErrNoMorePrompts()));
}

TEST(AuthManagerTest, ACallbackReturningWithoutAnAnswerFailsTheAttempt) {
  authManager m;
  auto cb = [](const ctx::Context&, const std::string&, const std::string&,
               const sshutils::PasswordCheckerFunc&) -> errors::Status { return {}; };
  auto r = m.TryAuthMethod(m.NewPasswordCb(ctx::Background(), cb, "u", "t"));
  ASSERT_FALSE(r.has_value());
  // The callback ended with a nil error, which attemptDone replaces; otherwise the empty response
  // would look like an empty password to send.
  EXPECT_TRUE(errors::Is(r.error(), ErrAuthMethodFailed()));
}

TEST(AuthManagerTest, ClosingTheClientEndsAPromptStillWaitingAndJoinsIt) {
  // Taken before the manager and the async call exist, so the final comparison covers both of
  // their threads.
  const int before = vdktest::ThreadCount(::getpid());
  auto m = std::make_unique<authManager>();
  std::promise<void> asking;
  std::atomic<bool> returned = false;
  // A prompt that waits for a person until its context ends.
  auto cb = [&](const ctx::Context& c, const std::string&, const std::string&,
                const sshutils::PasswordCheckerFunc&) -> errors::Status {
    asking.set_value();
    c.Wait();
    returned = true;
    return errors::Fail(c.Err());
  };
  // TryAuthMethod blocks until a value is handed over or the callback ends, so it needs a thread
  // of its own while this one calls Close.
  auto call = std::async(std::launch::async, [&] {
    return m->TryAuthMethod(m->NewPasswordCb(ctx::Background(), cb, "u", "t"));
  });
  // Makes sure the callback is really running; a Close that came first would refuse to start it,
  // and the test would check something else.
  asking.get_future().wait();
  m->Close();
  EXPECT_TRUE(returned);  // joined
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  // The cancelled hand-over wakes first, but attemptDone then waits for the gate to close, so it
  // reports the error the callback returned.
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
  // A closed manager starts nothing more.
  auto late = m->TryAuthMethod(m->NewPasswordCb(ctx::Background(), cb, "u", "t"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(errors::Is(late.error(), ErrAuthMethodFailed()));
  // No callback thread is left behind; a joined one may still be counted
  // for a moment.
  EXPECT_TRUE(vdktest::SettlesAtMost(
      "threads", [] { return vdktest::ThreadCount(::getpid()); }, before));
}

// Our SSH server decides the attempts; the client's password method asks
// through the manager as the in-process client does, three tries allowed.
TEST(AuthManagerTest, OurServerSeesEachAttemptOfOneConversation) {
  auto [a, b] = vdktest_ssh::SocketPair();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  std::vector<std::string> tried;
  auto server = std::async(std::launch::async, [&, b = b]() -> errors::Status {
    ssh::ServerConfig cfg;
    cfg.HostKeys = vdktest_ssh::HostKeys();
    auto t = ssh::Transport::NewServer(c, b, cfg);
    if (!t) return errors::Fail(t.error());
    ssh::ServerAuthConfig sc;
    sc.PasswordCallback = [&](const std::string& user, const std::string& pw) {
      tried.push_back(user + ":" + pw);
      return pw == "right" ? ssh::AuthDecision::kSuccess : ssh::AuthDecision::kFailure;
    };
    auto r = ssh::ServeAuthentication(c, **t, sc);
    // Keeps reading after authentication until the connection or c ends, so the server task
    // finishes only once the client closes its transport.
    while ((*t)->ReadPacket(c)) {
    }
    if (!r) return errors::Fail(r.error());
    return {};
  });
  Script user({"wrong", "right"});
  authManager m;
  ssh::ClientConfig cfg;
  cfg.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
  auto t = ssh::Transport::NewClient(c, a, cfg);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  ssh::AuthMethod password;
  password.Name = ssh::kAuthPassword;
  // Runs once per attempt on the thread inside Authenticate, which matches the manager's rule of
  // one library call at a time.
  password.Password = [&, c = c]() -> errors::Result<std::string> {
    auto r = m.TryAuthMethod(m.NewPasswordCb(c, user.Password(), "deploy", "db1"));
    if (!r) return errors::Fail(r.error());
    return r->secret;
  };
  ssh::ClientAuthConfig ac;
  ac.User = "deploy";
  // Three entries allow three tries; the second succeeds, so the last is not used.
  ac.Methods = {password, password, password};
  auto done = ssh::Authenticate(c, **t, ac);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // Authenticate does not know the manager, so success must be passed on here; without it the
  // script would stay in its checker and Wait would time out.
  m.done();
  (*t)->Close();
  // Waiting for the server task first also makes it safe to read tried, which its thread fills.
  EXPECT_TRUE(server.get().has_value());
  EXPECT_EQ(tried, (std::vector<std::string>{"deploy:wrong", "deploy:right"}));
  EXPECT_TRUE(user.Wait().has_value());
  EXPECT_EQ(user.starts(), 1);
}

}  // namespace
}  // namespace local::sshclient
