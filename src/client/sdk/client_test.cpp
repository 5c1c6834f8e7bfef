#include "client/sdk/client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <type_traits>

#include "client/sdk/list_servers_client.h"
#include "rootcerts/rootcerts.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "utils/url.h"
#include "vdk/config/config.h"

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

// The record behind a view, for looking at what the constructors set.
template <class View>
std::shared_ptr<remoteClient> Record(const std::shared_ptr<View>& view) {
  auto rc = std::dynamic_pointer_cast<remoteClient>(view);
  EXPECT_TRUE(rc);
  return rc;
}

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
  auto made = NewTeamClient("acme", "https://api.example/v1",
                            {WithHXVToken("hxv"), WithWorkloadRole("")}, opts);
  ASSERT_TRUE(made) << made.error().Message();
  auto team = Record(*made);
  EXPECT_EQ(team->ID(), "https://api.example/v1/t/acme");
  EXPECT_EQ(team->ClientTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(team->hxvToken, "hxv");
  // The key pair is made on first use, once: every reveal of the client
  // sends the same public half.
  ASSERT_TRUE(team->teamKey);
  auto key = team->teamKey->Get();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ((*key)->privateKey.Type(), keyutil::KeyType::kRSA);
  const apiclient::RawJSONWebKey& pub = (*key)->publicKey;
  EXPECT_EQ(pub.Alg.value_or(""), "RSA-OAEP-256");
  EXPECT_TRUE(pub.N && pub.E);
  EXPECT_FALSE(pub.D) << "only the public half is sent";
  auto again = team->teamKey->Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

// Callers hand a team or account client on wherever a narrower view is
// asked for, as the operation table's subsets allow.
static_assert(
    std::is_convertible_v<std::shared_ptr<TeamClient>, std::shared_ptr<ProxyCommandClient>>);
static_assert(
    std::is_convertible_v<std::shared_ptr<TeamClient>, std::shared_ptr<ForwardTrustClient>>);
static_assert(
    std::is_convertible_v<std::shared_ptr<CompositeClient>, std::shared_ptr<ProxyCommandClient>>);
static_assert(std::is_convertible_v<std::shared_ptr<CompositeClient>,
                                    std::shared_ptr<DeviceEnrollmentClient>>);
static_assert(
    !std::is_convertible_v<std::shared_ptr<TeamClient>, std::shared_ptr<CompositeClient>>);

TEST(ClientTest, OptionsComeFromTheConfiguration) {
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "vdk.conf").string();
  FakeBuilder builder;

  auto unset = vdk::config::Load(path);
  ASSERT_TRUE(unset) << unset.error().Message();
  Options d = NewOptions(&builder, *unset);
  EXPECT_EQ(d.UserAgentBuilder, &builder);
  EXPECT_TRUE(d.TLSUseBundledCAs);
  EXPECT_EQ(d.ForwardProxy, "");
  EXPECT_EQ(d.ClientTimeout, std::chrono::seconds(0));
  EXPECT_FALSE(d.TLSInsecureSkipVerify);
  EXPECT_FALSE(d.ZDQActiveDirectoryRDPCoarseGrainedPermissionsEnabled);
  EXPECT_TRUE(d.BaseTransport);
  auto account = New(NewStaticTokenSource("t"), "https://api.example/v1", d);
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)->ClientTimeout(), std::chrono::seconds(300));

  vdktest::WriteFile(path,
                     "section network {\n  tls_use_bundled_cas = false\n"
                     "  forward_proxy = \"http://proxy.internal:3128\"\n}\n"
                     "section client {\n  timeout_seconds = 30\n}\n");
  auto set = vdk::config::Load(path);
  ASSERT_TRUE(set) << set.error().Message();
  Options o = NewOptions(nullptr, *set);
  EXPECT_FALSE(o.TLSUseBundledCAs);
  EXPECT_EQ(o.ForwardProxy, "http://proxy.internal:3128");
  EXPECT_EQ(o.ClientTimeout, std::chrono::seconds(30));
  account = New(NewStaticTokenSource("t"), "https://api.example/v1", o);
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)->ClientTimeout(), std::chrono::seconds(30));
}

TEST(ClientTest, NegativeTimeoutFallsBackToTheDefault) {
  // A negative limit would end every operation before it starts.
  Options opts;
  opts.ClientTimeout = std::chrono::seconds(-1);
  auto account = New(NewStaticTokenSource("t"), "https://api.example/v1", opts);
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)->ClientTimeout(), DefaultClientTimeout);
}

TEST(ClientTest, GeneratedClientTalksToTheAccountHostWithoutThePath) {
  struct Case {
    std::string base_url;
    std::string host;     // the generated client's host
    std::string trusted;  // its trusted-domain override
  } cases[] = {
      {"https://api.example/v1", "https://api.example", "api.example"},
      {"https://api.example:8443/v1", "https://api.example:8443", "api.example"},
      {"https://Tenant.Example.COM:443/v1/", "https://Tenant.Example.COM:443",
       "Tenant.Example.COM"},
      {"https://10.1.2.3:9443/v1", "https://10.1.2.3:9443", "10.1.2.3"},
      {"https://[::1]:8443/v1", "https://[::1]:8443", "::1"},
  };
  Options opts;
  opts.TLSUseBundledCAs = true;
  opts.ForwardProxy = "http://proxy.internal:3128";
  for (const Case& c : cases) {
    auto account = New(NewStaticTokenSource("t"), c.base_url, opts);
    ASSERT_TRUE(account) << c.base_url << ": " << account.error().Message();
    auto api = Record(*account)->zdqClientFactory({});
    ASSERT_TRUE(api) << c.base_url << ": " << api.error().Message();
    const apiclient::configuration& cfg = (*api)->cfg();
    EXPECT_EQ(cfg.Host, c.host) << c.base_url;
    EXPECT_EQ(cfg.TrustedDomainOverride, c.trusted) << c.base_url;
    EXPECT_EQ(cfg.TeamName, "") << c.base_url;
    EXPECT_TRUE(cfg.OAuth2TokenSource) << c.base_url;
    EXPECT_TRUE(cfg.TLSRootCAs) << "the built-in bundle";
    EXPECT_EQ(cfg.ProxyURL, opts.ForwardProxy);
  }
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
      role_.push_back(req.has_header("X-HXV-Workload-Role")
                          ? std::optional(req.get_header_value("X-HXV-Workload-Role"))
                          : std::nullopt);
      authorization_.push_back(req.get_header_value("Authorization"));
      targets_.push_back(req.method + " " + req.target);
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
  std::vector<std::string> hxv_, authorization_, targets_;
  std::vector<std::optional<std::string>> role_;
};

TEST_F(ServiceTest, HandBuiltRequestsCarryOneUserAgentWithThePlatform) {
  FakeBuilder builder;
  Options opts;
  opts.UserAgentBuilder = &builder;
  auto made = New(NewStaticTokenSource("tok"), server_.BaseURL() + "/v1", opts);
  ASSERT_TRUE(made) << made.error().Message();
  auto rc = Record(*made);
  for (int i = 0; i < 3; ++i) {
    auto req = rc->relativeRequest({}, "GET", "/ping", std::nullopt);
    ASSERT_TRUE(rc->executeRequestWithContext({}, *req, nullptr));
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

TEST_F(ServiceTest, UpdatedTokenSourceAuthenticatesLaterRequests) {
  auto made = New(NewStaticTokenSource("old"), server_.BaseURL() + "/v1/", Options{});
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<CompositeClient> account = *made;
  EXPECT_EQ(account->URL(), server_.BaseURL() + "/v1");
  account->UpdateActiveTokenSource(NewStaticTokenSource("new"));
  EXPECT_EQ(account->Token({})->AccessToken, "new");
  auto rc = Record(account);
  auto req = rc->relativeRequest({}, "GET", "/ping", std::nullopt);
  ASSERT_TRUE(req);
  ASSERT_TRUE(rc->executeRequestWithContext({}, *req, nullptr));
  std::lock_guard lock(mu_);
  EXPECT_EQ(authorization_.back(), "Bearer new");

  auto enrol = NewClientEnrollmentClient(server_.BaseURL() + "/v1", Options{});
  ASSERT_TRUE(enrol);
  EXPECT_FALSE(Record(*enrol)->Token({})) << "an enrolment client has no credentials";
}

TEST_F(ServiceTest, EveryFormOfABaseURLSendsThePathsUnderThatBase) {
  // A state file or a service address may hold a base with a trailing
  // slash, or doubled ones: the requests go where the plain form sends them.
  for (const char* path : {"/v1", "/v1/", "//v1//", "/v1///"}) {
    SCOPED_TRACE(path);
    const std::string base = server_.BaseURL() + path;
    {
      std::lock_guard lock(mu_);
      targets_.clear();
    }
    auto made = NewTeamClient("acme", base, {}, Options{});
    ASSERT_TRUE(made) << made.error().Message();
    auto rc = Record(*made);
    EXPECT_EQ(rc->ID(), server_.BaseURL() + "/v1/t/acme");
    auto id = TeamClientID("acme", base);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, rc->ID());
    auto plain = rc->relativeRequest({}, "GET", "/info", std::nullopt);
    ASSERT_TRUE(plain) << plain.error().Message();
    ASSERT_TRUE(rc->executeRequestWithContext({}, *plain, nullptr));
    auto team = rc->relativeTeamRequest({}, "GET", "/servers", std::nullopt);
    ASSERT_TRUE(team) << team.error().Message();
    ASSERT_TRUE(rc->executeRequestWithContext({}, *team, nullptr));
    std::lock_guard lock(mu_);
    EXPECT_EQ(targets_, (std::vector<std::string>{"GET /v1/info", "GET /v1/teams/acme/servers"}));
  }
}

TEST_F(ServiceTest, GeneratedOperationsTrustTheRootsOfSSLCertFile) {
  // No bundled roots and no transport of the caller's: the generated client
  // must read the system roots as the hand-built requests do, SSL_CERT_FILE
  // included, or it could not reach a service behind a private CA.
  Options opts;
  opts.TLSUseBundledCAs = false;
  auto account = New(NewStaticTokenSource("tok"), server_.BaseURL() + "/v1", opts);
  ASSERT_TRUE(account) << account.error().Message();
  auto api = Record(*account)->zdqClientFactory({});
  ASSERT_TRUE(api) << api.error().Message();
  auto res = (*api)->callAPI({}, "Ping", "/v1/ping", "GET", nullptr, {}, {}, {}, {}, nullptr);
  EXPECT_FALSE(res.Err) << res.Err.Message();
}

TEST_F(ServiceTest, WorkloadTokenClientSendsTheTokenAndEndsWithItsExitCode) {
  curlhttp::ClientOptions co;
  co.RootCAs = curlhttp::FixedRoots(rootcerts::RootsOfPEM(server_.CACertPEM()));
  auto base = curlhttp::NewClient(co);
  ASSERT_TRUE(base);
  Options opts;
  opts.BaseTransport = *base;
  opts.TLSUseBundledCAs = false;
  auto team = NewTeamClient("acme", server_.BaseURL() + "/v1", {WithHXVToken("wl-token")}, opts);
  ASSERT_TRUE(team) << team.error().Message();
  auto api = Record(*team)->zdqClientFactory({});
  ASSERT_TRUE(api) << api.error().Message();

  auto call = [&] {
    return (*api)->callAPI({}, "Ping", "/v1/teams/acme/ping", "GET", nullptr, {}, {}, {}, {},
                           nullptr);
  };
  auto ok = call();
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(hxv_.back(), "wl-token");
    EXPECT_EQ(authorization_.back(), "");
    EXPECT_EQ(role_.back(), std::nullopt) << "no role, no role header";
  }
  auto with_role = NewTeamClient("acme", server_.BaseURL() + "/v1",
                                 {WithHXVToken("wl-token"), WithWorkloadRole("deployer")}, opts);
  ASSERT_TRUE(with_role) << with_role.error().Message();
  auto role_api = Record(*with_role)->zdqClientFactory({});
  ASSERT_TRUE(role_api) << role_api.error().Message();
  EXPECT_FALSE(
      (*role_api)
          ->callAPI({}, "Ping", "/v1/teams/acme/ping", "GET", nullptr, {}, {}, {}, {}, nullptr)
          .Err);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(role_.back(), "deployer");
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
