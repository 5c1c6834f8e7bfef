#include "httpfactory/httpfactory.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "testing/connect_proxy.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace httpfactory {
namespace {

using std::chrono::seconds;
using vdktest::ScopedEnv;

Options Opts(std::string user_agent, std::string forward_proxy) {
  Options o;
  o.UserAgent = std::move(user_agent);
  o.ForwardProxy = std::move(forward_proxy);
  return o;
}

vdktest::HttpsTestServer::Options ServiceTestNames() {
  vdktest::HttpsTestServer::Options o;
  o.names = {"service.test"};
  return o;
}

curlhttp::Request Get(std::string url) { return curlhttp::Request{"GET", std::move(url), {}, {}}; }

TEST(FactoryTest, KeepsOneClientForFiveMinutesThenBuildsANewOne) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t0;
  Factory f = detail::NewWithClock(
      {}, [&] { return now; }, false);
  auto first = f();
  ASSERT_NE(first, nullptr);
  now = t0 + seconds(299);
  EXPECT_EQ(f(), first);
  now = t0 + seconds(300);
  EXPECT_EQ(f(), first) << "at exactly 300 s the client is still current";
  now = t0 + seconds(301);
  auto second = f();
  EXPECT_NE(second, first);
  now = t0 + seconds(400);
  EXPECT_EQ(f(), second);
  // Factories do not share clients.
  EXPECT_NE(detail::NewWithClock(
                {}, [&] { return now; }, false)(),
            second);
}

TEST(FactoryTest, DumpSwitchReadsVemoDebugCaseSensitively) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {nullptr, false},        {"", false},
      {"http.request", true},  {"grpc,http.request,sql", true},
      {"http.requests", true}, {"HTTP.REQUEST", false},
      {"http.respons", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::DumpRequested(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

// A service whose certificate comes from a private CA: the built-in roots
// refuse it, and the failure says so; the system's roots (here
// SSL_CERT_FILE) trust it once chosen, and a refusal by them is not
// mistaken for one by the bundle.
TEST(FactoryTest, AServerTheBuiltInRootsRefuseIsToldApartFromOtherFailures) {
  vdktest::HttpsTestServer server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& w) { w.set_content("{}", "a/b"); });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  vdktest::TempDir dir;
  vdktest::TestCA other;
  const std::string other_file = (dir.Path() / "other.pem").string();
  vdktest::WriteFile(other_file, other.CertPEM());

  Options bundled;
  bundled.TLSUseBundledCAs = true;
  Options system;
  ScopedEnv cert_file("SSL_CERT_FILE", server.CACertFile().string());
  auto refused = New(bundled)()->RoundTrip(ctx::Background(), Get(server.BaseURL() + "/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrNotTrustedByBundledRoots()));
  EXPECT_TRUE(errors::Is(refused.error(), curlhttp::ErrServerCertificateNotVerified()));
  EXPECT_NE(refused.error().Message().find("SSL certificate problem"), std::string::npos)
      << refused.error().Message();
  auto ok = New(system)()->RoundTrip(ctx::Background(), Get(server.BaseURL() + "/"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->StatusCode, 200);

  ScopedEnv other_roots("SSL_CERT_FILE", other_file);
  auto by_system = New(system)()->RoundTrip(ctx::Background(), Get(server.BaseURL() + "/"));
  ASSERT_FALSE(by_system);
  EXPECT_TRUE(errors::Is(by_system.error(), curlhttp::ErrServerCertificateNotVerified()));
  EXPECT_FALSE(errors::Is(by_system.error(), ErrNotTrustedByBundledRoots()));
}

TEST(ProxyTest, ForwardProxyWinsElseTheEnvironmentByScheme) {
  ScopedEnv https("HTTPS_PROXY", "http://env-https:3128");
  ScopedEnv https_l("https_proxy", std::nullopt);
  ScopedEnv http("HTTP_PROXY", std::nullopt);
  ScopedEnv http_l("http_proxy", "env-http:8080");
  ScopedEnv no("NO_PROXY", std::nullopt);
  ScopedEnv no_l("no_proxy",
                 "internal.example, .corp.example,*.wild.example,10.0.0.1:8443, "
                 "192.168.0.0/16,fd00:ab::/32");

  auto forward = ProxyFromOptionsAndEnv(Opts("", "http://fwd:1"));
  EXPECT_EQ(forward(Get("https://api.example/x")).value(), "http://fwd:1");
  EXPECT_EQ(forward(Get("https://a.internal.example/")).value(), "http://fwd:1");
  // A bare host and port is an http proxy, as the configuration check and
  // HTTPS_PROXY read it.
  auto bare = ProxyFromOptionsAndEnv(Opts("", "fwd:1"));
  ASSERT_TRUE(bare(Get("https://api.example/x")));
  EXPECT_EQ(bare(Get("https://api.example/x")).value(), "http://fwd:1");

  auto env = ProxyFromOptionsAndEnv({});
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"https://api.example/x", "http://env-https:3128"},
      {"http://api.example/x", "http://env-http:8080"},
      {"https://internal.example/", std::nullopt},
      {"https://a.internal.example:443/", std::nullopt},
      {"https://corp.example/", "http://env-https:3128"},
      {"https://x.corp.example/", std::nullopt},
      {"https://y.wild.example/", std::nullopt},
      {"https://10.0.0.1:8443/", std::nullopt},
      {"https://10.0.0.1:9443/", "http://env-https:3128"},
      {"https://[::ffff:10.0.0.1]:8443/", std::nullopt},
      {"https://notinternal.example/", "http://env-https:3128"},
      // Address ranges hold IP literals of their family, on any port.
      {"https://192.168.20.7/", std::nullopt},
      {"https://192.168.20.7:9443/", std::nullopt},
      {"https://192.169.0.1/", "http://env-https:3128"},
      {"https://[fd00:ab:12::5]/", std::nullopt},
      {"https://[fd00:ac::5]/", "http://env-https:3128"},
      {"https://[::ffff:192.168.1.1]/", std::nullopt},
      // A name is not an address, whatever it looks like.
      {"https://192.168.example/", "http://env-https:3128"},
  };
  for (const Case& c : cases) {
    auto got = env(Get(c.url));
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.proxy) << c.url;
  }
  ScopedEnv star("no_proxy", "*");
  EXPECT_EQ(env(Get("https://api.example/x")).value(), std::nullopt);
}

TEST(ProxyTest, MalformedForwardProxyFailsEveryRequest) {
  Factory f = New(Opts("", "http://proxy:99999x"));
  auto resp = f()->RoundTrip(ctx::Background(), Get("https://127.0.0.1:1/"));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("port"), std::string::npos) << resp.error().Message();
}

// A proxy value that does not parse is never repeated, not even masked
// (its user part cannot be told from the rest): the error names the
// setting or variable and says why.
TEST(ProxyTest, AMalformedProxyIsNamedButNeverShown) {
  ScopedEnv https_l("https_proxy", std::nullopt);
  ScopedEnv no("NO_PROXY", std::nullopt);
  ScopedEnv no_l("no_proxy", std::nullopt);
  struct Case {
    std::string value, why;
  };
  const std::vector<Case> cases = {
      {"http://alice:Pw0rd S3cr3t@127.0.0.1:3128", "invalid character \" \" in URL"},
      {"alice:Pw0rd://S3cr3t@127.0.0.1:3128", "no \"//\" and host follow the scheme"},
      {"http://alice:Pw%S3cr3t@127.0.0.1:3128", "invalid URL escape"},
      {"http://alice:Pw0rd/S3cr3t@127.0.0.1:3128", "invalid port after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv https("HTTPS_PROXY", c.value);
    auto env = ProxyFromOptionsAndEnv({})(Get("https://api.example/x"));
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().Message(), "invalid proxy address in HTTPS_PROXY: " + c.why);
    auto forward = ProxyFromOptionsAndEnv(Opts("", c.value))(Get("https://api.example/x"));
    ASSERT_FALSE(forward);
    EXPECT_EQ(forward.error().Message(),
              "invalid proxy address in network.forward_proxy: " + c.why);
  }
}

// A service reachable only through a proxy: its name resolves nowhere, and
// the proxies tunnel to the loopback test server.
class ProxiedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/who", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      user_agents_.push_back(req.get_header_value("User-Agent"));
      res.set_content("ok", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(server_.Start());
  }
  std::string URL() const {
    return "https://service.test:" + std::to_string(server_.Port()) + "/who";
  }

  vdktest::HttpsTestServer server_{ServiceTestNames()};
  ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
  std::mutex mu_;
  std::vector<std::string> user_agents_;
};

TEST_F(ProxiedServiceTest, ForwardProxyBeatsHttpsProxyAndConnectCarriesTheUserAgent) {
  vdktest::ConnectProxy fwd(server_.Port()), env(server_.Port());
  ScopedEnv https("HTTPS_PROXY", env.URL());
  ScopedEnv no("NO_PROXY", std::nullopt);
  ScopedEnv no_l("no_proxy", std::nullopt);

  auto resp = New(Opts("", fwd.URL()))()->RoundTrip(ctx::Background(), Get(URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  ASSERT_EQ(fwd.Requests().size(), 1u);
  EXPECT_EQ(fwd.Requests()[0].Target, "service.test:" + std::to_string(server_.Port()));
  EXPECT_EQ(fwd.Requests()[0].UserAgent, kDefaultUserAgent);
  EXPECT_TRUE(env.Requests().empty());

  resp = New(Opts("tool/2", ""))()->RoundTrip(ctx::Background(), Get(URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(env.Requests().size(), 1u);
  EXPECT_EQ(env.Requests()[0].UserAgent, "tool/2");

  ScopedEnv no_service("NO_PROXY", "service.test");
  resp = New({})()->RoundTrip(ctx::Background(), Get(URL()));
  EXPECT_FALSE(resp) << "a direct connection cannot resolve the name";
  EXPECT_EQ(env.Requests().size(), 1u);
}

TEST_F(ProxiedServiceTest, FallbackUserAgentOnlyWhenTheRequestHasNone) {
  vdktest::ConnectProxy fwd(server_.Port());
  auto client = New(Opts("fallback/1", fwd.URL()))();
  ASSERT_TRUE(client->RoundTrip(ctx::Background(), Get(URL())));
  auto req = Get(URL());
  req.Headers.Set("user-agent", "own/3");
  ASSERT_TRUE(client->RoundTrip(ctx::Background(), req));
  std::lock_guard lock(mu_);
  EXPECT_EQ(user_agents_, (std::vector<std::string>{"fallback/1", "own/3"}));
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      traceparent_ = req.get_header_value("traceparent");
      res.set_header("Request-Id", "rid-42");
      res.set_content("{}", "application/json");
    });
    server_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("x", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(server_.Start());
  }

  vdktest::HttpsTestServer server_;
  ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string traceparent_;
};

TEST_F(DumpTest, PrintsTheCurlLineWithoutSecretsAndTheMetricsBlock) {
  Factory f = detail::NewWithClock({}, &std::chrono::steady_clock::now, true);
  const std::string body = R"({"token_secret":"ts-1","key_secret":"ks-2","name":"n"})";
  curlhttp::Request req{"POST", server_.BaseURL() + "/echo", {}, body};
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("aUtHoRiZaTiOn", "Bearer tok-3");
  req.Headers.Set("X-HXV-Token", "tok-4");
  ::testing::internal::CaptureStderr();
  auto resp = f()->RoundTrip(ctx::Background(), req);
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().Message();
  for (const char* secret : {"ts-1", "ks-2", "tok-3", "tok-4"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
  }
  EXPECT_NE(out.find("curl -X POST '" + server_.BaseURL() + "/echo'"), std::string::npos) << out;
  EXPECT_NE(out.find("-H 'aUtHoRiZaTiOn: OMITTED'"), std::string::npos) << out;
  EXPECT_NE(out.find("-H 'X-HXV-Token: OMITTED'"), std::string::npos) << out;
  EXPECT_NE(out.find(R"( -d "{\"token_secret\":\"OMITTED\",\"key_secret\":\"OMITTED\")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("==== http metrics ====\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nRequest-Id: rid-42\n======================\n"), std::string::npos) << out;
  std::lock_guard lock(mu_);
  EXPECT_EQ(bodies_, std::vector<std::string>{body}) << "the server gets the body unchanged";
  EXPECT_TRUE(std::regex_match(traceparent_, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]")))
      << traceparent_;
}

TEST_F(DumpTest, GetHasNoBodyPartAndAFailedRequestStillPrintsTheBlock) {
  Factory f = detail::NewWithClock({}, &std::chrono::steady_clock::now, true);
  ::testing::internal::CaptureStderr();
  auto resp = f()->RoundTrip(ctx::Background(), Get(server_.BaseURL() + "/plain"));
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(out.find(" -d "), std::string::npos) << out;
  EXPECT_EQ(out.find("curl -X GET '" + server_.BaseURL() + "/plain' -H "), 0u) << out;
  EXPECT_NE(out.find(" -H 'User-Agent: " + std::string(kDefaultUserAgent) + "'"), std::string::npos)
      << out;

  ::testing::internal::CaptureStderr();
  // Port 1 on loopback: nothing listens, the connection is refused.
  resp = f()->RoundTrip(ctx::Background(), Get("https://127.0.0.1:1/"));
  out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(resp);
  EXPECT_NE(out.find("==== http metrics ====\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nRequest-Id: \n======================\n"), std::string::npos) << out;
}

TEST(CurlCommandTest, LeavesOutMethodAndURLWhenThereIsNoURLAndHidesAPassword) {
  curlhttp::Request req{"GET", "", {}, {}};
  req.Headers.Set("X-A", "1");
  EXPECT_EQ(CurlCommand(req).value(), "curl -H 'X-A: 1'");
  req.URL = "https://someone:pw-s3cret@h/v1";
  EXPECT_EQ(CurlCommand(req).value(), "curl -X GET 'https://xxxxx:xxxxx@h/v1' -H 'X-A: 1'");
}

}  // namespace
}  // namespace httpfactory
