#include "apiclient/auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "testing/scoped_env.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;

// The service-token request trusts the system's roots; the test CA stands
// in for them through SSL_CERT_FILE, as a private CA would.
class ServiceTokenTest : public testsupport::ServerTest {
 protected:
  void Serve(int status, std::string body, std::string type = "application/json",
             std::string team = "my team") {
    server_.Post("/v1/teams/" + team + "/service_token",
                 [this, status, body, type](const httplib::Request& r, httplib::Response& w) {
                   ++requests_;
                   last_body_ = r.body;
                   w.status = status;
                   w.set_content(body, type.c_str());
                 });
    server_.Get("/x", [this](const httplib::Request& r, httplib::Response& w) {
      authorization_ = r.get_header_value("Authorization");
      w.status = 204;
    });
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    cert_file_.emplace("SSL_CERT_FILE", server_.CACertFile().string());
    key_.emplace("VEMOZDQ_API_KEY", "kid");
    secret_.emplace("VEMOZDQ_API_SECRET", "ksecret");
    team_.emplace("VEMOZDQ_TEAM_NAME", team);
  }
  std::shared_ptr<APIClient> APIKeyClient() {
    auto c = NewAPIClient({WithHost(server_.BaseURL()), WithTrustedDomainOverride("127.0.0.1"),
                           WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM()))});
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  CallResult Get(APIClient& c) {
    return c.callAPI(ctx::Background(), "", "/x", "GET", {}, {}, {}, {}, {}, {});
  }

  std::atomic<int> requests_{0};
  std::string last_body_, authorization_;
  std::optional<vdktest::ScopedEnv> cert_file_, key_, secret_, team_;
};

std::string TokenBody(std::string_view team, std::string_view expires) {
  std::string out = "{\"bearer_token\":\"svc\",\"team_name\":\"" + std::string(team) + "\"";
  if (!expires.empty()) out += ",\"expires_at\":\"" + std::string(expires) + "\"";
  return out + "}";
}

TEST_F(ServiceTokenTest, ATokenIsRequestedOnceAndReusedWhileFarFromExpiry) {
  ASSERT_NO_FATAL_FAILURE(Serve(200, TokenBody("MY TEAM", "2999-01-01T00:00:00Z")));
  auto c = APIKeyClient();
  EXPECT_FALSE(Get(*c).Err);
  EXPECT_FALSE(Get(*c).Err);
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(authorization_, "Bearer svc");
  EXPECT_EQ(last_body_, R"({"key_id":"kid","key_secret":"ksecret"})");

  // A token that expires in ten minutes stays; one that expired is renewed.
  c->tokenCache().SetToken("cached", timestamp::Now().Add(10min), "my team");
  EXPECT_FALSE(Get(*c).Err);
  EXPECT_EQ(authorization_, "Bearer cached");
  EXPECT_EQ(requests_, 1);
  c->tokenCache().SetToken("old", timestamp::Now().Add(-1s), "my team");
  EXPECT_FALSE(Get(*c).Err);
  EXPECT_EQ(authorization_, "Bearer svc");
  EXPECT_EQ(requests_, 2);
}

TEST_F(ServiceTokenTest, TheTeamNameMatchesInAnyUnicodeLetterCase) {
  ASSERT_NO_FATAL_FAILURE(
      Serve(200, TokenBody("équipe", "2999-01-01T00:00:00Z"), "application/json", "Équipe"));
  auto c = APIKeyClient();
  const CallResult r = Get(*c);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(authorization_, "Bearer svc");
}

TEST_F(ServiceTokenTest, ATokenWithoutExpiryIsRenewedEveryTime) {
  ASSERT_NO_FATAL_FAILURE(Serve(200, TokenBody("my team", "")));
  auto c = APIKeyClient();
  EXPECT_FALSE(Get(*c).Err);
  EXPECT_FALSE(Get(*c).Err);
  EXPECT_EQ(requests_, 2);
}

TEST_F(ServiceTokenTest, FailedTokenRequestsFailTheCall) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string url_tail = "/v1/teams/my%20team/service_token";
  const std::vector<Case> cases = {
      {200, TokenBody("other", "2999-01-01T00:00:00Z"),
       "service token team name does not match supplied team name, expected: my team, got: other"},
      {401, "{}",
       "received a 401 from URL %s when requesting service token.  check credentials and try "
       "again"},
      {403, "nope", "call to %s resulted in status of 403, expected a 200.\nResponse Body: nope"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    vdktest::HttpsTestServer server;
    server.Post("/v1/teams/my team/service_token",
                [&](const httplib::Request&, httplib::Response& w) {
                  w.status = tc.status;
                  w.set_content(tc.body, "application/json");
                });
    ASSERT_NO_FATAL_FAILURE(server.Start());
    vdktest::ScopedEnv cert("SSL_CERT_FILE", server.CACertFile().string());
    vdktest::ScopedEnv key("VEMOZDQ_API_KEY", "kid"), secret("VEMOZDQ_API_SECRET", "s"),
        team("VEMOZDQ_TEAM_NAME", "my team");
    auto c = NewAPIClient({WithHost(server.BaseURL()), WithTrustedDomainOverride("127.0.0.1"),
                           WithTLSRootCAs(rootcerts::detail::LoadRoots(server.CACertPEM()))});
    ASSERT_TRUE(c);
    auto r = Get(**c);
    std::string want = tc.want;
    if (auto p = want.find("%s"); p != std::string::npos)
      want.replace(p, 2, server.BaseURL() + url_tail);
    EXPECT_EQ(r.Err.Message(), "error executing the API request: " + want);
    EXPECT_EQ(r.Response, nullptr);
  }
}

}  // namespace
}  // namespace apiclient
