#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sdk/calls.h"
#include "client/sdk/errors.h"
#include "client/sdk/service_test_util.h"
#include "client/sdk/tokens.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "keyring/keyring.h"
#include "local/state/state.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "xbackoff/xbackoff.h"

namespace client::sdk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Answer;

ClientLogin Login(std::string id) {
  ClientLogin l;
  l.ID = std::move(id);
  return l;
}

class LoginTest : public testsupport::FakeService {
 protected:
  // A sleep that takes no time and records what it was asked for.
  detail::PollWait Recorder() {
    return [this](const ctx::Context& c, std::chrono::nanoseconds d) {
      waits_.push_back(d);
      return c.Err() ? errors::Status(errors::Fail(c.Err())) : errors::Status();
    };
  }
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& s : Requests()) n += s.method == method && s.path == path;
    return n;
  }
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(LoginTest, ApprovedOnTheThirdPollYieldsTheTokenWithTheApprovedUser) {
  auto rc = Client();
  On("POST", "/v1/client_logins",
     {{200, R"({"id":"L1","complete_login_url":")" + Origin() + R"(/login/L1"})"}});
  // Later answers leave out what the first one said: it is kept.
  On("GET", "/v1/client_logins/L1",
     {{200, R"({"id":"L1","approved":false,"token_url":")" + Origin() +
                R"(/v1/client_logins/L1/token","user_name":"alice"})"},
      {200, R"({"approved":false})"},
      {200, R"({"approved":true})"}});
  On("POST", "/v1/client_logins/L1/token",
     {{200, R"({"bearer_token":"client-tok","user_name":"someone-else",
               "expires_at":"2030-01-02T03:04:05Z"})"}});

  auto login = rc->ClientLogin({}, R"({"z":1,"a":{"b":[true]}})");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->CompleteLoginURL, Origin() + "/login/L1");
  EXPECT_EQ(Requests()[0].body, R"({"z":1,"a":{"b":[true]}})") << "the facts go unchanged";

  auto token = detail::WaitForClientLogin(*rc, {}, *login, Recorder());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->BearerToken, "client-tok");
  EXPECT_EQ(token->UserName, "alice");
  EXPECT_EQ(*token->Expires.FormatRFC3339(), "2030-01-02T03:04:05Z");
  EXPECT_EQ(Count("GET", "/v1/client_logins/L1"), 3);
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                           std::chrono::seconds(1)}));
  auto posted = Requests().back();
  EXPECT_EQ(posted.body, "{}");
  EXPECT_EQ(posted.Header("Authorization"), "Bearer tok");
}

// A service that names the token URL only when the login starts: the polls
// leave it out, and the login's own is used.
TEST_F(LoginTest, PollAnswersWithoutTheTokenURLKeepTheLoginsOwn) {
  auto rc = Client();
  On("GET", "/v1/client_logins/L1", {{200, R"({"approved":true})"}});
  On("POST", "/v1/client_logins/L1/token", {{200, R"({"bearer_token":"client-tok"})"}});
  ClientLogin login = Login("L1");
  login.TokenURL = Origin() + "/v1/client_logins/L1/token";
  login.UserName = "bob";
  auto token = detail::WaitForClientLogin(*rc, {}, login, Recorder());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->BearerToken, "client-tok");
  EXPECT_EQ(token->UserName, "bob");
}

TEST_F(LoginTest, TokenURLOnAnotherOriginIsNeverRequested) {
  // The client speaks to "localhost"; the fake answers on every name, so a
  // token request that slipped through would succeed.
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string token_url;
    std::string shown;  // scheme://host of the refused URL
  } const cases[] = {
      {"https://127.0.0.1:" + port + "/v1/t", "https://127.0.0.1:" + port},
      {"https://localhost:1/v1/t", "https://localhost:1"},
      {"http://localhost:" + port + "/v1/t", "http://localhost:" + port},
      {"/v1/client_logins/L1/token", "://"},
  };
  auto rc = Client("localhost");
  On("POST", "/v1/t", {{200, R"({"bearer_token":"leaked"})"}});
  for (const Case& tc : cases) {
    On("GET", "/v1/client_logins/L1",
       {{200, R"({"approved":true,"token_url":")" + tc.token_url + R"("})"}});
    auto token = detail::WaitForClientLogin(*rc, {}, Login("L1"), Recorder());
    ASSERT_FALSE(token) << tc.token_url;
    EXPECT_EQ(token.error().Message(),
              "the token URL (" + tc.shown + ") does not match the client URL (https://localhost:" +
                  port + "). This could be because of a malicious host (MITM attack) or " +
                  "misconfiguration");
  }
  EXPECT_EQ(Count("POST", "/v1/t"), 0);

  // Letter case alone is no other host.
  On("GET", "/v1/client_logins/L1",
     {{200, R"({"approved":true,"token_url":"https://LocalHost:)" + port + R"(/v1/t"})"}});
  auto token = detail::WaitForClientLogin(*rc, {}, Login("L1"), Recorder());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->BearerToken, "leaked");
  EXPECT_TRUE(waits_.empty()) << "approved at the first poll: no wait";
}

TEST_F(LoginTest, WaitEndsWithAPollErrorOrTheContext) {
  auto rc = Client();
  On("GET", "/v1/client_logins/L1",
     {{200, R"({"approved":false})"}, {500, R"({"type":"internal","code":500,"message":"boom"})"}});
  auto failed = detail::WaitForClientLogin(*rc, {}, Login("L1"), Recorder());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom");

  On("GET", "/v1/client_logins/L1", {{200, R"({"approved":false})"}});
  auto [c, cancel] = ctx::WithCancel({});
  auto cancelling = [&](const ctx::Context& wc, std::chrono::nanoseconds d) {
    cancel();
    return detail::RealPollWait(wc, d);
  };
  auto ended = detail::WaitForClientLogin(*rc, c, Login("L1"), cancelling);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), ctx::Canceled());
}

ctx::Context WithMemoryKeychain() {
  return keyring::WithKeyring(
      ctx::Background(),
      keyring::NewKeychainKeyring(
          "keychain",
          keyring::NewKeychainWrapper(std::make_shared<keyring::keychain::MemoryKeychain>())));
}

TEST_F(LoginTest, BindingSealsBothTokensAndTheStateFileKeepsThem) {
  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "state.json",
                     R"({"version":"v1","teams":[{"id":"a","name":"acme","url":")" + Origin() +
                         R"(/v1","token":"old-device"}]})");
  auto rc = Client();
  On("POST", "/v1/refresh_client_token", {{200, R"({"bearer_token":"new-device"})"}});
  const ctx::Context c = WithMemoryKeychain();
  auto st = local::state::LoadState(dir.Path().string());
  ASSERT_TRUE(st) << st.error().Message();
  auto account = st->Teams[0];

  const auto before = timestamp::Now();
  RefreshClientTokenOptions opts{{R"({"os":"linux"})"}};
  auto bound = rc->RefreshClientTokenOnUserBinding(c, opts, {"client-tok", "alice", {}}, account);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->get(), account.get());
  EXPECT_EQ(Requests().back().body, R"({"os":"linux"})") << "the facts are the whole body";
  EXPECT_EQ(account->User, "alice");
  const auto nine_hours = account->ClientTokenExpires.Sub(before);
  EXPECT_GE(nine_hours, std::chrono::hours(9));
  EXPECT_LT(nine_hours, std::chrono::hours(9) + std::chrono::minutes(1));
  const auto day = account->TokenRefreshAfter.Sub(before);
  EXPECT_GE(day, std::chrono::hours(24));
  EXPECT_LT(day, std::chrono::hours(24) + std::chrono::minutes(1));
  ASSERT_TRUE(st->Save());

  const std::string file = vdktest::ReadFile(dir.Path() / "state.json");
  EXPECT_THAT(file, Not(HasSubstr("client-tok")));
  EXPECT_THAT(file, Not(HasSubstr("new-device")));
  EXPECT_THAT(file, HasSubstr("\"token_refresh_after\""));
  auto back = local::state::LoadState(dir.Path().string());
  ASSERT_TRUE(back);
  auto saved = back->Teams[0];
  EXPECT_THAT(saved->RawToken, StartsWith("v1::"));
  EXPECT_THAT(saved->RawClientToken, StartsWith("v1::"));
  EXPECT_EQ(*saved->GetDecryptedToken(c), "new-device");
  EXPECT_EQ(*saved->GetDecryptedClientToken(c), "client-tok");
  EXPECT_EQ(saved->User, "alice");
}

TEST_F(LoginTest, BindingRenewsTheDeviceTokenOnlyForAUsersFirstLogin) {
  auto rc = Client();
  On("POST", "/v1/refresh_client_token", {{200, R"({"bearer_token":"new-device"})"}});
  const ctx::Context c = WithMemoryKeychain();
  const auto expires = *timestamp::Parse("2031-05-06T07:08:09Z");

  // No user name: neither the device token nor the user changes.
  auto anonymous = std::make_shared<local::state::TeamState>();
  ASSERT_TRUE(rc->RefreshClientTokenOnUserBinding(c, {}, {"t1", "", expires}, anonymous));
  EXPECT_EQ(anonymous->ClientTokenExpires, expires);
  EXPECT_EQ(anonymous->RawToken, "");
  EXPECT_EQ(anonymous->User, "");

  // A known user: the new name is taken, the device token is not renewed.
  auto known = std::make_shared<local::state::TeamState>();
  known->User = "bob";
  ASSERT_TRUE(rc->RefreshClientTokenOnUserBinding(c, {}, {"t2", "bobby", expires}, known));
  EXPECT_EQ(known->User, "bobby");
  EXPECT_EQ(known->RawToken, "");
  EXPECT_TRUE(known->TokenRefreshAfter.IsZero());
  EXPECT_TRUE(Requests().empty());

  // A failed renewal leaves the user unset, and the caller does not save.
  On("POST", "/v1/refresh_client_token",
     {{403, R"({"type":"forbidden","code":403,"message":"device revoked"})"}});
  auto first = std::make_shared<local::state::TeamState>();
  auto failed = rc->RefreshClientTokenOnUserBinding(c, {}, {"t3", "carol", expires}, first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "device revoked");
  EXPECT_EQ(first->User, "");
  EXPECT_TRUE(first->TokenRefreshAfter.IsZero());

  EXPECT_FALSE(rc->RefreshClientTokenOnUserBinding(c, {}, {"t", "eve", expires}, nullptr));

  // Without a keyring nothing is sealed and nothing is sent.
  auto no_keyring = rc->RefreshClientTokenOnUserBinding({}, {}, {"t4", "dave", expires}, first);
  ASSERT_FALSE(no_keyring);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(LoginTest, TrustTokenWithoutExpiryLivesFor165SecondsFromReceipt) {
  auto rc = Client();
  On("POST", "/v1/client_trust_forward_token",
     {{200, R"({"bearer_token":"fwd"})"},
      {200, R"({"bearer_token":"fwd2","expires_at":"2030-01-01T00:00:00Z"})"}});
  const auto before = timestamp::Now();
  auto token = rc->ForwardTrustToken({}, {"host-a", {"bastion-1", "bastion-2"}});
  const auto after = timestamp::Now();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->BearerToken, "fwd");
  EXPECT_GE(token->ExpiresAt, before.Add(std::chrono::seconds(165)));
  EXPECT_LE(token->ExpiresAt, after.Add(std::chrono::seconds(165)));
  EXPECT_EQ(Requests().back().body, R"({"target":"host-a","via":["bastion-1","bastion-2"]})");

  auto given = rc->ForwardTrustToken({}, {"host-a", {}});
  ASSERT_TRUE(given);
  EXPECT_EQ(*given->ExpiresAt.FormatRFC3339(), "2030-01-01T00:00:00Z");
}

TEST_F(LoginTest, DeviceInfoReportReadsItsNextTimeAndIsSentOnce) {
  auto rc = Client();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<int64_t> seconds;  // none: an error
  } const cases[] = {
      {{}, 0},
      {{{"DeviceInfo-Sync-Next", "30"}}, 30},
      {{{"DeviceInfo-Sync-Next", "-5"}}, -5},
      {{{"DeviceInfo-Sync-Next", "+7"}}, 7},
      {{{"DeviceInfo-Sync-Next", "soon"}}, std::nullopt},
      {{{"DeviceInfo-Sync-Next", "1.5"}}, std::nullopt},
  };
  for (const Case& tc : cases) {
    On("POST", "/v1/device_info", {{200, "", tc.headers}});
    auto next = rc->SubmitDeviceInfo({}, {{R"({"os":"linux"})"}});
    if (tc.seconds) {
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(next->count(), *tc.seconds);
    } else {
      ASSERT_FALSE(next);
      EXPECT_THAT(next.error().Message(), StartsWith("strconv.ParseInt: parsing "));
    }
  }
  EXPECT_EQ(Requests().back().body, R"({"os":"linux"})");

  // Rate limited: no retry, even when the caller allows waiting.
  const auto sent = Requests().size();
  On("POST", "/v1/device_info",
     {{429, R"({"type":"too_many_requests","code":429,"message":"slow down"})"}});
  auto c = ctx::WithValue<xbackoff::BackOffCtx>(ctx::Background(), xbackoff::HumanAPI());
  auto limited = rc->SubmitDeviceInfo(c, {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(Requests().size(), sent + 1);
  EXPECT_EQ(Requests().back().body, "null");
}

TEST_F(LoginTest, TokenOwnerAndCapabilitiesMatchExactly) {
  auto rc = Client();
  On("GET", "/v1/info",
     {{200, R"({"team":"acme","user":"alice","current_capabilities":["Vault","ssh"]})"}});
  auto info = rc->TokenInfo({});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Team, "acme");
  EXPECT_EQ(info->Username, "alice");
  EXPECT_TRUE(info->HasCapability("Vault"));
  EXPECT_FALSE(info->HasCapability("vault"));
  EXPECT_FALSE(info->HasCapability(""));
}

TEST_F(LoginTest, TeamCallsStayInTheirPaths) {
  auto team = Team();
  On("GET", "/v1/teams/acme/kubernetes/clusters",
     {{200, R"({"list":[{"id":"c1","key":"k","api_url":"https://k8s.example","auth":"oidc",
                "labels":{"env":"prod","tier":3},"created_at":"2024-01-02T03:04:05Z"}]})"}});
  On("POST", "/v1/teams/acme/kubernetes/clusters/a%2Fb%3Fc/credentials",
     {{200, R"({"type":"token","token":"k8s-tok","expiration":null})"}});
  On("POST", "/v1/teams/acme/client_unenroll", {{200, "not json at all"}});

  auto clusters = team->ListKubernetesClusters({});
  ASSERT_TRUE(clusters) << clusters.error().Message();
  ASSERT_EQ(clusters->size(), 1u);
  EXPECT_EQ((*clusters)[0].APIURL, "https://k8s.example");
  EXPECT_EQ((*clusters)[0].Labels.size(), 2u);
  EXPECT_TRUE((*clusters)[0].UpdatedAt.IsZero());

  auto cred = team->CreateKubernetesCredentials({}, "a/b?c");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->Token, "k8s-tok");
  EXPECT_FALSE(cred->Expiration);

  EXPECT_TRUE(team->UnenrollClient({})) << "the answer's body is not read";
}

TEST_F(LoginTest, EnrolmentAndServiceBodies) {
  auto rc = Client();
  On("POST", "/v1/unbound_client_enrollment", {{200, R"({"bearer_token":"dev"})"}});
  On("POST", "/v1/service_auth", {{200, R"({"bearer_token":"svc","url":"https://x"})"}});
  auto enrolled =
      rc->EnrollDeviceWithToken({}, {"client", "acme", {R"({"os":"linux"})"}, "s3cret"});
  ASSERT_TRUE(enrolled) << enrolled.error().Message();
  EXPECT_EQ(enrolled->BearerToken, "dev");
  EXPECT_EQ(
      Requests().back().body,
      R"({"info":{"os":"linux"},"team_name":"acme","token_secret":"s3cret","type":"client"})");
  auto svc = rc->ServiceAuth({}, {"u-1"});
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Token, "svc");
  EXPECT_EQ(Requests().back().body, R"({"uid":"u-1"})");

  EXPECT_EQ(*EncodeJSON(EnrollDeviceOptions{"client", "", {R"({"a":1})"}}),
            R"({"info":{"a":1},"type":"client"})");
  EXPECT_EQ(*EncodeJSON(EnrollDeviceOptions{"client", "acme", {}}),
            R"({"info":null,"team_hint":"acme","type":"client"})");
  EXPECT_FALSE(EncodeJSON(EnrollDeviceOptions{"client", "", {"{not json"}}));
}

TEST_F(LoginTest, ADeeplyNestedAnswerIsAnErrorNotACrash) {
  auto rc = Client();
  const size_t depth = 200000;
  On("GET", "/v1/info",
     {{200, "{\"team\":" + std::string(depth, '[') + std::string(depth, ']') + "}"}});
  auto info = rc->TokenInfo({});
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), StartsWith("answer nested deeper than 512 levels"));
}

}  // namespace
}  // namespace client::sdk
