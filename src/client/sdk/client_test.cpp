#include "client/sdk/client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "utils/url.h"

namespace client::sdk {
namespace {

// A User-Agent builder of the test's own, so the process-wide one is left
// alone.
class FakeBuilder final : public client::useragent::Builder {
 public:
  std::string Build() const override {
    std::lock_guard lock(mu_);
    return client::useragent::Format("Test", "1.0", "vdk", attrs_);
  }
  void SetAttribute(client::useragent::Key key, std::string value) override {
    std::lock_guard lock(mu_);
    attrs_[key] = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::map<client::useragent::Key, std::string> attrs_;
};

TEST(ClientTest, ConstructionChecksTheURLAndKeepsTheSettings) {
  Options opts;
  auto bad = New(NewStaticTokenSource("t"), "http://api.example/v1", opts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), utils::ErrOnlyHttps()));
  EXPECT_EQ(bad.error().Message(),
            "remote client creation with invalid URL: only 'https' scheme is permitted");

  auto account = New(NewStaticTokenSource("tok"), "https://api.example:8443/v1", opts);
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ((*account)->ID(), "https://api.example:8443/v1/t/");
  EXPECT_EQ((*account)->ClientTimeout(), std::chrono::seconds(300));
  EXPECT_EQ((*account)->Token({})->AccessToken, "tok");
  EXPECT_EQ((*account)->Token({})->TokenType, "Bearer");

  opts.ClientTimeout = std::chrono::seconds(30);
  auto team = NewTeamClient("acme", "https://api.example/v1",
                            {WithHXVToken("hxv"), WithWorkloadRole("")}, opts);
  ASSERT_TRUE(team) << team.error().Message();
  EXPECT_EQ((*team)->ID(), "https://api.example/v1/t/acme");
  EXPECT_EQ((*team)->ClientTimeout(), std::chrono::seconds(30));
  EXPECT_EQ((*team)->hxvToken, "hxv");
  ASSERT_TRUE((*team)->privateKey);
  EXPECT_EQ((*team)->privateKey->Type(), keyutil::KeyType::kRSA);
  ASSERT_TRUE((*team)->publicKey);
  EXPECT_EQ((*team)->publicKey->Alg.value_or(""), "RSA-OAEP-256");
  EXPECT_TRUE((*team)->publicKey->N && (*team)->publicKey->E);
  EXPECT_FALSE((*team)->publicKey->D) << "only the public half is sent";
}

TEST(ClientTest, FeaturesAreTheSixteenNamesOncePerProcess) {
  auto [c, cancel] = ctx::WithCancel({});
  const auto& first = AllClientFeatures(c);
  cancel();
  const auto& second = AllClientFeatures({});
  EXPECT_EQ(&first, &second);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.front(), "ad-joined");
  EXPECT_EQ(first[8], "user-access-methods");
  EXPECT_EQ(first.back(), "zdq-active-directory-rdp-coarse-grained-permissions");
}

TEST(ClientTest, PlatformInitials) {
  EXPECT_EQ(detail::PlatformInitials("linux", "amd64"), "la");
  EXPECT_EQ(detail::PlatformInitials("darwin", "amd64"), "da");
  EXPECT_EQ(detail::PlatformInitials("darwin", "arm64"), "da");
  EXPECT_EQ(detail::PlatformInitials("", ""), "");
}

TEST(TokenExchangerTest, A401EndsTheCommandWithTheWorkloadTokenExitCode) {
  struct Case {
    int status;
    std::string expired;
    std::string body;
    int code;  // 0: the answer passes
    std::string message;
  } cases[] = {
      {401, "true", "", 124, "HXV_TOKEN has expired"},
      {401, "True", "", 125, "HXV_TOKEN is not valid"},
      {401, "", R"({"message":"signature mismatch"})", 125,
       "HXV_TOKEN is not valid: signature mismatch"},
      {401, "", R"({"message":""})", 125, "HXV_TOKEN is not valid"},
      {401, "false", "not json", 125, "HXV_TOKEN is not valid"},
      {403, "true", "", 0, ""},
      {200, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    curlhttp::Response resp;
    resp.StatusCode = c.status;
    if (!c.expired.empty()) resp.Headers.Set("X-Token-Expired", c.expired);
    resp.Body = c.body;
    errors::Error err = tokenExchangerCheck(resp);
    if (c.code == 0) {
      EXPECT_FALSE(err) << c.status;
      continue;
    }
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Message(), c.message);
    // The runner finds the code inside the HTTP layer's wraps.
    errors::Status st = errors::Fail(errors::Errorf("error executing the API request: %w", err));
    EXPECT_EQ(cli::ExitCode(st), c.code) << c.message;
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      user_agents_.push_back({});
      for (auto [it, end] = req.headers.equal_range("User-Agent"); it != end; ++it) {
        user_agents_.back().push_back(it->second);
      }
      hxv_.push_back(req.get_header_value("X-HXV-Token"));
      authorization_.push_back(req.get_header_value("Authorization"));
      res.status = status_;
      if (!expired_.empty()) res.set_header("X-Token-Expired", expired_);
      res.set_content("{}", "application/json");
    };
    server_.Server().Get(".*", handle);
    server_.Server().Post(".*", handle);
    ASSERT_NO_FATAL_FAILURE(server_.Start());
  }

  vdktest::HttpsTestServer server_;
  vdktest::ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
  std::mutex mu_;
  int status_ = 200;
  std::string expired_;
  std::vector<std::vector<std::string>> user_agents_;
  std::vector<std::string> hxv_, authorization_;
};

TEST_F(ServiceTest, HandBuiltRequestsCarryOneUserAgentWithThePlatform) {
  FakeBuilder builder;
  Options opts;
  opts.UserAgentBuilder = &builder;
  auto rc = New(NewStaticTokenSource("tok"), server_.BaseURL() + "/v1", opts);
  ASSERT_TRUE(rc) << rc.error().Message();
  for (int i = 0; i < 3; ++i) {
    auto req = (*rc)->relativeRequest({}, "GET", "/ping", std::nullopt);
    ASSERT_TRUE((*rc)->executeRequestWithContext({}, *req, nullptr));
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(user_agents_.size(), 3u);
  for (const auto& uas : user_agents_) {
    ASSERT_EQ(uas.size(), 1u);
    EXPECT_EQ(uas[0], "Test/1.0 (vdk; o:" +
                          detail::PlatformInitials(detail::BuildOS(), detail::BuildArch()) + ")");
  }
  EXPECT_EQ(authorization_.back(), "Bearer tok");
}

TEST_F(ServiceTest, WorkloadTokenClientSendsTheTokenAndEndsWithItsExitCode) {
  curlhttp::ClientOptions co;
  co.RootCAsPEM = server_.CACertPEM();
  auto base = curlhttp::NewClient(co);
  ASSERT_TRUE(base);
  Options opts;
  opts.BaseTransport = *base;
  opts.TLSUseBundledCAs = false;
  auto team = NewTeamClient("acme", server_.BaseURL() + "/v1", {WithHXVToken("wl-token")}, opts);
  ASSERT_TRUE(team) << team.error().Message();
  auto api = (*team)->zdqClientFactory({});
  ASSERT_TRUE(api) << api.error().Message();

  auto call = [&] {
    return (*api)->callAPI({}, "Ping", "/v1/teams/acme/ping", "GET", nullptr, {}, {}, nullptr);
  };
  auto ok = call();
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(hxv_.back(), "wl-token");
    EXPECT_EQ(authorization_.back(), "");
  }
  for (auto [expired, code] :
       std::vector<std::pair<std::string, int>>{{"true", 124}, {"True", 125}}) {
    {
      std::lock_guard lock(mu_);
      status_ = 401;
      expired_ = expired;
    }
    auto res = call();
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(cli::ExitCode(errors::Status(errors::Fail(res.Err))), code) << res.Err.Message();
  }
}

}  // namespace
}  // namespace client::sdk
