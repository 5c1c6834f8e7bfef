/*
 * Checks the choice of proxy at two levels. The first test sends real HTTPS requests to a local
 * server under different variables and options, and tells the route taken from whether an answer
 * came and whether the working proxy saw the request. The second calls ChooseProxy directly and
 * checks the URL, the error text and the precedence of Direct without sending anything.
 */
#include "curlhttp/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "curlhttp/client.h"
#include "rootcerts/rootcerts.h"
#include "testing/connect_proxy.h"
#include "testing/echo_server.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"

namespace curlhttp {
namespace {

using vdktest::ScopedEnv;

// Every proxy variable libcurl would read on its own, unset unless a case
// sets it.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// libcurl is told every choice, so it never reads the environment itself:
// ALL_PROXY counts for nothing, the upper-case name comes first, a forward
// proxy is not exempted by no_proxy, and a direct client stays direct.
TEST(ProxyChoiceTest, LibcurlGoesOnlyWhereTheChoiceSays) {
  vdktest::HttpsTestServer server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "a/b"); });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  vdktest::ConnectProxy good(server.Port());
  // A proxy address that refuses connections: a request wrongly sent there fails instead of
  // quietly succeeding.
  const vdktest::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.Port());

  enum class Via { kDirect, kGood, kFails };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string forward;
    bool direct;
    Via via;
  };
  // The dead address mostly stands where a wrong choice would lead. In "NO_PROXY exempts" the only
  // proxy set is dead, so an answer proves that it was bypassed.
  const std::vector<Case> cases = {
      {"ALL_PROXY is not read",
       {{"ALL_PROXY", dead}, {"all_proxy", dead}},
       "",
       false,
       Via::kDirect},
      {"upper-case first",
       {{"HTTPS_PROXY", good.URL()}, {"https_proxy", dead}},
       "",
       false,
       Via::kGood},
      {"upper-case first, dead",
       {{"HTTPS_PROXY", dead}, {"https_proxy", good.URL()}},
       "",
       false,
       Via::kFails},
      {"lower-case alone", {{"https_proxy", good.URL()}}, "", false, Via::kGood},
      {"http_proxy is for http",
       {{"http_proxy", dead}, {"HTTP_PROXY", dead}},
       "",
       false,
       Via::kDirect},
      {"NO_PROXY exempts",
       {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1"}},
       "",
       false,
       Via::kDirect},
      {"the forward proxy wins",
       {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1"}},
       good.URL(),
       false,
       Via::kGood},
      {"direct stays direct",
       {{"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}},
       dead,
       true,
       Via::kDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Goes through all the names, not just the case's own, so that a proxy set in the shell
    // running the tests cannot change a result. The vector keeps the settings in force until the
    // case ends.
    for (const char* name : kProxyVariables) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(
          name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    ClientOptions o;
    o.RootCAs = FixedRoots(rootcerts::RootsOfPEM(server.CACertPEM()));
    o.ForwardProxy = c.forward;
    o.Direct = c.direct;
    auto client = NewClient(o);
    ASSERT_TRUE(client);
    // The working proxy serves all the cases and its list of requests grows, so only the
    // difference belongs to this case.
    const size_t before = good.Requests().size();
    auto resp = (*client)->RoundTrip(ctx::Background(), {"GET", server.BaseURL() + "/", {}, {}});
    EXPECT_EQ(resp.has_value(), c.via != Via::kFails)
        << (resp ? std::string("answered") : resp.error().Message());
    // An answer alone cannot tell a direct connection from a proxied one; the count does, being 1
    // only for kGood.
    EXPECT_EQ(good.Requests().size() - before, c.via == Via::kGood ? 1u : 0u);
  }
}

TEST(ProxyChoiceTest, ChooseProxyNamesTheForwardProxysSetting) {
  // Set so that a wrong fall back to the environment would show up as env:3128 in the results
  // below.
  ScopedEnv https("HTTPS_PROXY", "env:3128");
  ClientOptions o;
  o.ForwardProxy = "fwd:1";
  EXPECT_EQ(ChooseProxy(o, {"GET", "https://api.example/", {}, {}}).value(), "http://fwd:1");
  // The port is not a number, so parsing fails, and the message must begin with the setting's name
  // given next.
  o.ForwardProxy = "http://fwd:99999x";
  o.ForwardProxySetting = "network.forward_proxy";
  auto bad = ChooseProxy(o, {"GET", "https://api.example/", {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("invalid proxy address in network.forward_proxy: ", 0), 0u)
      << bad.error().Message();
  // The malformed ForwardProxy is still in place, so a result without an error shows that Direct
  // is decided before the setting is parsed.
  o.Direct = true;
  EXPECT_EQ(ChooseProxy(o, {"GET", "https://api.example/", {}, {}}).value(), std::nullopt);
}

}  // namespace
}  // namespace curlhttp
