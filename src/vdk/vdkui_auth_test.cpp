// The session's borrowed identities: the service login through a fake
// server agent on a Unix socket, and the trust-forwarded token from an
// in-process forwarding peer, with its sealed cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "client_msg.pb.h"
#include "clienttrustforwarding/client/test_peer.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"
#include "testing/framed_agent.h"
#include "vdk/vdkui_login_fixture.h"

namespace vdk {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ::testing::HasSubstr;

// Each test prepares a LoginFixture, or a ForwardingFixture built on it, sets what the fake agent
// or peer will answer, and then drives vdkui::TeamClient inside Run. The Authorization headers
// recorded by the fake service show whose token was used, and the connection and call counts show
// whether it was asked for again. Each Run builds a new vdkui and so stands for a separate
// command: between two of them only the fixture's directory, keyring and peer carry anything over.
// CapturedLog replaces the default logger for one scope, for failures that must also leave a log
// record.
struct CapturedLog {
  // Members are initialised in declaration order before the body runs, so capture exists and saved
  // already holds the earlier logger when the default is replaced.
  CapturedLog() : saved(slog::Default()) { slog::SetDefault(slog::Logger(capture)); }
  ~CapturedLog() { slog::SetDefault(saved); }
  // Returns the first record with exactly this message, or null. The pointer refers into the
  // records member, which the next Find overwrites, so finish with one result before looking up
  // another.
  const slog::Record* Find(std::string_view message) {
    records = capture->Records();
    for (const auto& r : records) {
      if (r.message == message) return &r;
    }
    return nullptr;
  }
  std::shared_ptr<slog::CaptureHandler> capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved;
  std::vector<slog::Record> records;
};

std::string Login(const std::string& token, const std::string& url, const std::string& team) {
  management::CompleteServiceLogin m;
  m.set_token(token);
  m.set_url(url);
  m.set_team(team);
  // Record type 1 carries a completed login; the refusal in the next test is sent as type 2.
  return vdktest::FramedAgent::Record(1, m.SerializeAsString());
}

// Every team client asks the agent again, on a new connection; without a
// team in the answer the service says whose token it is.
TEST(ServiceLoginSessionTest, EachTeamClientLogsInAnew) {
  LoginFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
  vdktest::TempDir run;
  vdktest::FramedAgent agent(run.Path(), "management");
  agent.Answer(Login("svc-token", f.service.URL(), ""));
  f.Run([&](vdkui& ui) {
    ui.ServiceAuth = true;
    ui.hooks.management_dir = run.Path().string();
    auto first = ui.TeamClient(true);
    ASSERT_TRUE(first) << first.error().Message();
    auto second = ui.TeamClient(true);
    ASSERT_TRUE(second) << second.error().Message();
    // TeamClient returns the stored teamClient_ only when ServiceAuth is off, so here the second
    // call must build a different client.
    EXPECT_NE(*first, *second);
    ASSERT_TRUE((*second)->UnenrollClient(ctx::Background()));
  });
  EXPECT_EQ(agent.Connections(), 2);
  // The agent's answer has an empty team, so each of the two TeamClient calls asks /v1/info with
  // the service token. That answer names "alpha", the team seen in the unenroll call below.
  EXPECT_EQ(f.service.InfoAuthorizations(),
            (std::vector<std::string>{"Bearer svc-token", "Bearer svc-token"}));
  EXPECT_EQ(f.service.TeamCalls(), std::vector<std::string>{"alpha Bearer svc-token"});
  EXPECT_EQ(f.service.logins, 0);
}

TEST(ServiceLoginSessionTest, RefusalsAndSilence) {
  management::ServiceLoginError refusal;
  refusal.set_error("uid 1000 may not log in as this server");
  struct Case {
    std::string name;
    // With nullopt the agent gives no answer, and only the login timeout ends the wait.
    std::optional<std::string> answer;
    std::string err;
  } cases[] = {
      {"refused", vdktest::FramedAgent::Record(2, refusal.SerializeAsString()),
       "uid 1000 may not log in as this server"},
      {"unknown type", vdktest::FramedAgent::Record(7, ""), "unexpected response type"},
      {"bad URL", Login("svc-token", "http://[::1", "ops"), "creating client: "},
      {"silent", std::nullopt, "read unix "},
  };
  for (const auto& tc : cases) {
    LoginFixture f;
    ASSERT_NO_FATAL_FAILURE(f.Setup(Now().Add(1h)));
    vdktest::TempDir run;
    vdktest::FramedAgent agent(run.Path(), "management");
    agent.Answer(tc.answer);
    // Installed before the session runs and removed at the end of each iteration, so a case sees
    // only its own records.
    CapturedLog log;
    f.Run([&](vdkui& ui) {
      ui.ServiceAuth = true;
      ui.hooks.management_dir = run.Path().string();
      // Keeps the silent case to about 300 ms; the other cases get an answer or fail without using
      // up the limit.
      ui.hooks.service_login_timeout = 300ms;
      auto got = ui.TeamClient(true);
      ASSERT_FALSE(got) << tc.name;
      // These two messages are compared whole. The others continue with details, such as the
      // socket path, so only a fixed part is looked for.
      if (tc.name == "refused" || tc.name == "unknown type") {
        EXPECT_EQ(got.error().Message(), tc.err) << tc.name;
      } else {
        EXPECT_THAT(got.error().Message(), HasSubstr(tc.err)) << tc.name;
      }
      if (tc.name == "silent") {
        // Named by its socket, ended by the shortened limit.
        EXPECT_THAT(got.error().Message(), HasSubstr(agent.Path()));
        EXPECT_TRUE(errors::Is(got.error(), ctx::DeadlineExceeded()));
      }
    });
    if (tc.name == "unknown type") {
      const slog::Record* r = log.Find("Didn't get expected AUTHENTICATE_RESPONSE");
      ASSERT_NE(r, nullptr);
      ASSERT_NE(r->Find("msgTypeId"), nullptr);
      EXPECT_EQ(r->Find("msgTypeId")->value.String(), "7");
    }
    // The login failed before there was a client to use, so neither the token-info call nor a team
    // call may reach the service.
    EXPECT_EQ(f.service.infos, 0) << tc.name;
    EXPECT_TRUE(f.service.TeamCalls().empty()) << tc.name;
  }
}

// The expiry is counted from the system clock, not from the fixture's Now(), which is fixed in
// 2030. Without a value for left, expires_at stays unset, which is the "no expiry" case.
client_trust_forwarding::TrustForwardResponse Forwarded(const std::string& token,
                                                        std::optional<std::chrono::seconds> left) {
  client_trust_forwarding::TrustForwardResponse r;
  r.set_token(token);
  r.set_url("https://not-used.example.com/v1");
  if (left) {
    const auto t = std::chrono::system_clock::now() + *left;
    r.mutable_expires_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  return r;
}

// A session with the account "alpha" and VDK_AUTH_SOCK naming a peer.
struct ForwardingFixture : LoginFixture {
  ForwardingFixture() {
    Setup(Now().Add(1h));
    // Every Run hands this same keyring to its session, so a later command can open what an
    // earlier one sealed.
    keys = keyring::NewKeychainKeyring("keychain", keyring::NewKeychainWrapper(keychain));
  }
  // The team call made with the session's team client, or the failure.
  std::string TeamCall(const std::function<void(vdkui&)>& tune = {}) {
    std::string out;
    Run([&](vdkui& ui) {
      if (tune) tune(ui);
      auto tc = ui.TeamClient(true);
      if (!tc) {
        out = "error: " + tc.error().Message();
        return;
      }
      // The service's list grows over the fixture's life. On a second TeamCall before is 1, so
      // at(1) picks the entry this call added and not the first one's.
      const size_t before = service.TeamCalls().size();
      ASSERT_TRUE((*tc)->UnenrollClient(ctx::Background()));
      out = service.TeamCalls().at(before);
    });
    return out;
  }

  std::shared_ptr<keyring::keychain::MemoryKeychain> keychain =
      std::make_shared<keyring::keychain::MemoryKeychain>();
  // Declared ahead of peer and sock, which both take the path as they are constructed; tmp belongs
  // to the base and already exists.
  std::string sock_path = (tmp.Path() / "peer.sock").string();
  clienttrustforwarding::client::TestPeer peer{sock_path};
  vdktest::ScopedEnv sock{"VDK_AUTH_SOCK", sock_path};
};

TEST(ForwardedTokenTest, TheCacheSpareAskingThePeerWhileTheTokenLasts) {
  ForwardingFixture f;
  f.peer.SetToken(Forwarded("fwd-1", 1h));
  // The account's URL and name are used, not the answer's URL.
  EXPECT_EQ(f.TeamCall(), "alpha Bearer fwd-1");
  EXPECT_EQ(f.TeamCall(), "alpha Bearer fwd-1");
  ASSERT_EQ(f.peer.TokenCalls(), 1);
  EXPECT_EQ(f.peer.TokenRequests()[0].via_size(), 0);

  // Sealed on disk, in a private directory.
  struct stat st {};
  ASSERT_EQ(::stat((f.tmp.Path() / "ctf_cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Starts false so that a cache directory without any file fails the check too.
  bool sealed = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.tmp.Path() / "ctf_cache")) {
    if (!e.is_regular_file()) continue;
    const std::string body = vdktest::ReadFile(e.path());
    EXPECT_EQ(body.find("fwd-1"), std::string::npos);
    sealed = body.starts_with("v1::");
  }
  EXPECT_TRUE(sealed);
}

TEST(ForwardedTokenTest, WhatTheCacheKeepsAndWhatItSkips) {
  struct Case {
    std::string name;
    // The 1h and 10s cases lie on either side of the remaining life the cache requires, without
    // pinning its exact value.
    std::optional<std::chrono::seconds> left;
    int calls;  // peer calls after two commands
  } cases[] = {
      {"no expiry is used while cached", std::nullopt, 1},
      {"an hour left is used", 1h, 1},
      {"ten seconds left asks again", 10s, 2},
  };
  for (const auto& tc : cases) {
    ForwardingFixture f;
    f.peer.SetToken(Forwarded("fwd", tc.left));
    EXPECT_EQ(f.TeamCall(), "alpha Bearer fwd") << tc.name;
    EXPECT_EQ(f.TeamCall(), "alpha Bearer fwd") << tc.name;
    EXPECT_EQ(f.peer.TokenCalls(), tc.calls) << tc.name;
  }
}

TEST(ForwardedTokenTest, AReplacedSealingKeyFailsUntilTheEntryAgesOut) {
  ForwardingFixture f;
  f.peer.SetToken(Forwarded("fwd-1", 1h));
  EXPECT_EQ(f.TeamCall(), "alpha Bearer fwd-1");
  // A new, empty keychain stands in for the replaced key, while the entry sealed under the old one
  // stays on disk.
  f.keys = keyring::NewKeychainKeyring(
      "keychain",
      keyring::NewKeychainWrapper(std::make_shared<keyring::keychain::MemoryKeychain>()));
  CapturedLog log;
  EXPECT_EQ(f.TeamCall(), "error: " + ErrMissingTrustForwardingKey().Message());
  // Still the one call from the first command: an entry that can't be opened ends in an error and
  // does not lead to asking the peer again.
  EXPECT_EQ(f.peer.TokenCalls(), 1);
  const slog::Record* r = log.Find("could not decrypt trust forwarding");
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->Find("trustForwardingBytes"), nullptr);
  EXPECT_NE(log.Find("keyring"), nullptr);
  EXPECT_NE(log.Find("a key was used to encrypt your trust forwarding - this key is now missing "
                     "(or you've changed configurations)"),
            nullptr);
}

TEST(ForwardedTokenTest, ASilentPeerFailsAtTheDeadline) {
  ForwardingFixture f;
  f.peer.SetToken(std::nullopt);
  const std::string got = f.TeamCall([](vdkui& ui) { ui.hooks.ctf_timeout = 300ms; });
  EXPECT_EQ(got, "error: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // Asked once at most: on a busy machine the deadline can pass before the
  // call has even reached the peer.
  EXPECT_LE(f.peer.TokenCalls(), 1);
  EXPECT_TRUE(f.service.TeamCalls().empty());
}

// An account without a team name: the forwarded token's owner is asked.
TEST(ForwardedTokenTest, AMissingTeamNameIsAskedWithTheForwardedToken) {
  ForwardingFixture f;
  {
    // The name is cleared on disk before any session has loaded the state.
    auto st = local::state::LoadState(f.tmp.Path().string());
    st->FindTeamStateByID(kA)->Name = "";
    ASSERT_TRUE(st->Save());
  }
  f.peer.SetToken(Forwarded("fwd-1", 1h));
  EXPECT_EQ(f.TeamCall(), "alpha Bearer fwd-1");
  // The fake service answers "alpha", the same name that was cleared, so only this recorded
  // request proves that the name came from /v1/info.
  EXPECT_EQ(f.service.InfoAuthorizations(), std::vector<std::string>{"Bearer fwd-1"});
}

}  // namespace
}  // namespace vdk
