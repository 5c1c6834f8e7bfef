// Password and keyboard-interactive logins of an in-process client against
// our own SSH server (sshd would need a real account's password): how many
// attempts of each method NumberOfPasswordPrompts allows, and the sealed
// vaulted password logging in ahead of the user's own methods.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "crypto/crypto.h"
#include "jose/jose.h"
#include "local/sshclient/client.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "sshutils/client_config.h"
#include "sshutils/conf/defaults.h"
#include "testing/scoped_env.h"

namespace local::sshclient {
namespace {

using namespace std::chrono_literals;
using sshutils::conf::Host;

// Our server over one end of a socket pair: password and keyboard-interactive
// offered, each attempt recorded as "method user:answer", success only for
// user with password.
class InteractiveServer {
 public:
  InteractiveServer(std::string user, std::string password) {
    auto [client, server] = vdktest_ssh::SocketPair();
    client_ = client;
    served_ = std::async(
        std::launch::async, [this, server, user = std::move(user), password = std::move(password)] {
          ssh::ServerConfig cfg;
          cfg.HostKeys = vdktest_ssh::HostKeys();
          auto t = ssh::Transport::NewServer(c_, server, cfg);
          if (!t) return std::string("handshake: ") + t.error().Message();
          ssh::ServerAuthConfig acfg;
          acfg.PasswordCallback = [&](const std::string& u, const std::string& pw) {
            Record("password " + u + ":" + pw);
            return u == user && pw == password ? ssh::AuthDecision::kSuccess
                                               : ssh::AuthDecision::kFailure;
          };
          acfg.KeyboardInteractiveCallback = [&](const std::string& u, const std::string&,
                                                 const ssh::ChallengeFunc& challenge) {
            auto answers = challenge("", "", {ssh::Prompt{"Password: ", false}});
            Record("keyboard-interactive " + u + ":" + (answers ? answers->at(0) : "<none>"));
            return answers && u == user && answers->at(0) == password ? ssh::AuthDecision::kSuccess
                                                                      : ssh::AuthDecision::kFailure;
          };
          auto r = ssh::ServeAuthentication(c_, **t, acfg);
          // Hold the connection until the client leaves.
          while ((*t)->ReadPacket(c_)) {
          }
          return r ? r->User + " " + r->Method : r.error().Message();
        });
  }

  std::shared_ptr<ssh::Stream> Stream() const { return client_; }
  // How authentication ended on the server's side, after the client left.
  std::string Served() { return served_.get(); }
  std::vector<std::string> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  void Record(std::string a) {
    std::lock_guard lock(mu_);
    attempts_.push_back(std::move(a));
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), 60s).first;
  std::mutex mu_;
  std::vector<std::string> attempts_;
  std::shared_ptr<ssh::Stream> client_;
  std::future<std::string> served_;
};

// The user's password and keyboard-interactive callbacks answering every
// question with answer, counting the answers given.
struct User {
  std::string answer;
  std::atomic<int> passwords = 0, rounds = 0;

  Callbacks Make() {
    Callbacks cb = NullCallbacks();
    cb.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
    cb.PasswordCallback = [this](const ctx::Context&, const std::string&, const std::string&,
                                 const sshutils::PasswordCheckerFunc& check) -> errors::Status {
      for (;;) {
        ++passwords;
        auto ok = check(answer);
        if (!ok) return errors::Fail(ok.error());
        if (*ok) return {};
      }
    };
    cb.KBInteractiveCallback =
        [this](const ctx::Context&, const std::string&, const std::string&,
               const std::vector<sshutils::Question>& qs,
               const sshutils::KBInteractiveCheckerFunc& check) -> errors::Status {
      for (;;) {
        ++rounds;
        auto ok = check(std::vector<std::string>(qs.size(), answer));
        if (!ok) return errors::Fail(ok.error());
        if (*ok) return {};
      }
    };
    return cb;
  }
};

std::unique_ptr<Host> Block(std::optional<int> prompts) {
  auto h = std::make_unique<Host>();
  h->User = "deploy";
  h->HostName = "127.0.0.1";
  h->IdentityFile = sshutils::conf::StringList{};
  h->PreferredAuthentications = sshutils::conf::StringList{"keyboard-interactive", "password"};
  h->NumberOfPasswordPrompts = prompts;
  sshutils::conf::PopulateDefaults(*h);
  return h;
}

class InteractiveLoginTest : public ::testing::Test {
 protected:
  // The user's agent is not part of these logins.
  vdktest::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
};

size_t Count(const std::vector<std::string>& attempts, std::string_view method) {
  return std::count_if(attempts.begin(), attempts.end(),
                       [&](const std::string& a) { return a.starts_with(method); });
}

TEST_F(InteractiveLoginTest, NumberOfPasswordPromptsBoundsTheAttemptsOfEachMethod) {
  struct Case {
    std::optional<int> prompts;
    size_t each;
  };
  // Below one counts as one; unset is the default of three.
  const Case cases[] = {{1, 1}, {2, 2}, {0, 1}, {std::nullopt, 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prompts.value_or(-1));
    InteractiveServer server("deploy", "right");
    User user{"wrong"};
    auto c = ctx::WithTimeout(ctx::Background(), 60s).first;
    {
      InProcessClient client("db1", Block(tc.prompts), server.Stream(), false, user.Make());
      auto ssh = client.Connect(c);
      ASSERT_FALSE(ssh);
      EXPECT_TRUE(errors::Is(ssh.error(), ssh::ErrAuthFailed())) << ssh.error().Message();
      client.Close();
    }
    auto attempts = server.Attempts();
    EXPECT_EQ(Count(attempts, "password deploy:wrong"), tc.each);
    EXPECT_EQ(Count(attempts, "keyboard-interactive deploy:wrong"), tc.each);
    EXPECT_EQ(attempts.size(), 2 * tc.each);
    // One conversation per method, asking once per attempt.
    EXPECT_EQ(user.passwords.load(), int(tc.each));
    EXPECT_EQ(user.rounds.load(), int(tc.each));
    server.Served();
  }
}

TEST_F(InteractiveLoginTest, ASecondTryWithinTheBoundLogsIn) {
  InteractiveServer server("deploy", "right");
  std::atomic<int> asked = 0;
  Callbacks cb = NullCallbacks();
  cb.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
  cb.PasswordCallback = [&](const ctx::Context&, const std::string&, const std::string&,
                            const sshutils::PasswordCheckerFunc& check) -> errors::Status {
    for (;;) {
      auto ok = check(asked++ == 0 ? "wrong" : "right");
      if (!ok) return errors::Fail(ok.error());
      if (*ok) return {};
    }
  };
  auto block = Block(2);
  block->PreferredAuthentications = sshutils::conf::StringList{"keyboard-interactive"};
  InProcessClient client("db1", std::move(block), server.Stream(), false, cb);
  auto ssh = client.Connect(ctx::WithTimeout(ctx::Background(), 60s).first);
  ASSERT_TRUE(ssh) << ssh.error().Message();
  (*ssh)->Close();
  client.Close();
  EXPECT_EQ(server.Served(), "deploy password");
  EXPECT_EQ(server.Attempts(),
            (std::vector<std::string>{"password deploy:wrong", "password deploy:right"}));
}

// A password sealed to the client's key as the service seals a vaulted one.
std::string Seal(const keyutil::Key& to, const std::string& password) {
  auto jwk = jose::ParseJWK(jose::MarshalRSAPublicJWK(to, jose::kRSAOAEP256).value());
  EXPECT_TRUE(jwk) << jwk.error().Message();
  auto sealed = jose::Encrypt(*jwk, password, jose::kA256GCM);
  EXPECT_TRUE(sealed) << sealed.error().Message();
  return sealed.value_or("");
}

TEST_F(InteractiveLoginTest, TheSealedPasswordOverrideLogsInAsItsAccountOrFailsTheLogin) {
  auto key = crypto::GenerateRSAKeyPair(2048);
  auto other = crypto::GenerateRSAKeyPair(2048);
  ASSERT_TRUE(key && other);
  struct Case {
    const char* name;
    const keyutil::Key& sealed_to;
    std::string want_error;  // empty: logs in
    std::vector<std::string> attempts;
  };
  const Case cases[] = {
      {"opens", *key, "", {"password vaulted:correct horse"}},
      {"sealed to another key", *other, "could not decrypt encrypted password for SSH login: ", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InteractiveServer server("vaulted", "correct horse");
    // The user knows the password too: a failing override must not fall
    // back to asking.
    User user{"correct horse"};
    InProcessClient client("db1", Block(1), server.Stream(), false, user.Make());
    client.AProvider = sshutils::NewEncryptedPasswordAuthOverrider(
        "vaulted", Seal(tc.sealed_to, "correct horse"), *key);
    auto ssh = client.Connect(ctx::WithTimeout(ctx::Background(), 60s).first);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(ssh) << ssh.error().Message();
      (*ssh)->Close();
    } else {
      ASSERT_FALSE(ssh);
      EXPECT_TRUE(ssh.error().Message().starts_with(tc.want_error)) << ssh.error().Message();
    }
    client.Close();
    const std::string served = server.Served();
    if (tc.want_error.empty()) {
      EXPECT_EQ(served, "vaulted password");
    }
    EXPECT_EQ(server.Attempts(), tc.attempts);
    EXPECT_EQ(user.passwords + user.rounds, 0);
  }
}

}  // namespace
}  // namespace local::sshclient
