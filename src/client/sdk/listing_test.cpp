// The server listing and the project search against a fake service on
// loopback HTTPS, through a real team client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "client/sdk/client.h"
#include "client/sdk/errors.h"
#include "client/sdk/project.h"
#include "client/sdk/server_list.h"
#include "rootcerts/rootcerts.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "text/sprintf.h"

namespace client::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Answer {
  int status = 200;
  std::string body;
  std::string link;
};

class FakeService {
 public:
  using Route = std::function<Answer(const httplib::Request&)>;

  FakeService() {
    server_.Server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Route route;
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
        route = route_;
      }
      Answer a = route ? route(req) : Answer{404, "{}", ""};
      res.status = a.status;
      if (!a.link.empty()) res.set_header("Link", a.link);
      res.set_content(a.body, "application/json");
    });
  }
  void Start() { server_.Start(); }
  void SetRoute(Route r) {
    std::lock_guard lock(mu_);
    route_ = std::move(r);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string BaseURL() const { return server_.BaseURL(); }
  const vdktest::HttpsTestServer& Server() const { return server_; }

 private:
  vdktest::HttpsTestServer server_;
  std::mutex mu_;
  Route route_;
  std::vector<std::string> targets_;
};

std::string NextLink(const std::string& url) { return "<" + url + ">; rel=\"next\""; }

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(service_.Start());
    curlhttp::ClientOptions co;
    co.RootCAsPEM = service_.Server().CACertPEM();
    auto base = curlhttp::NewClient(co);
    ASSERT_TRUE(base);
    Options opts;
    opts.BaseTransport = *base;
    opts.TLSUseBundledCAs = false;
    auto team = NewTeamClient("acme", service_.BaseURL() + "/v1",
                              {WithTokenSource(NewStaticTokenSource("tok"))}, opts);
    ASSERT_TRUE(team) << team.error().Message();
    client_ = std::dynamic_pointer_cast<remoteClient>(*team);
    ASSERT_TRUE(client_);
    // The generated clients trust the test CA.
    client_->zdqClientFactory = NewZDQClientFactory(
        client_->url,
        {apiclient::WithTLSRootCAs(rootcerts::detail::LoadRoots(service_.Server().CACertPEM())),
         apiclient::WithOAuth2TokenSource(client_->tokenSource)},
        opts);
  }

  std::string URL(const std::string& path) const { return service_.BaseURL() + path; }

  FakeService service_;
  // Hand-built requests go through the shared HTTP client, which takes the
  // trust store from the environment.
  vdktest::ScopedEnv cert_file_{"SSL_CERT_FILE", service_.Server().CACertFile().string()};
  std::shared_ptr<remoteClient> client_;
};

std::string ServerJSON(const std::string& id, const std::string& state, timestamp::Time seen) {
  return text::Sprintf(R"({"id":"%s","hostname":"%s.example","state":"%s","last_seen":"%s"})", id,
                       id, state, *seen.FormatRFC3339());
}

TEST_F(ListingTest, RecentServersPagesThroughLinksKeepingActiveAndRecentlySeenServers) {
  const timestamp::Time now = timestamp::Now();
  const auto hours = [&](int h) { return now.Add(-std::chrono::hours(h)); };
  service_.SetRoute([&](const httplib::Request& req) -> Answer {
    const std::string offset = req.get_param_value("offset");
    const std::string servers = URL("/v1/teams/acme/servers");
    if (offset.empty()) {
      return {200, "{\"list\":[" + ServerJSON("active-old", "ACTIVE", hours(1000)) + "]}",
              NextLink(servers + "?offset=p2&count=7")};
    }
    if (offset == "p2") {
      return {200, "{\"list\":[" + ServerJSON("seen-95h", "INACTIVE", hours(95)) + "]}",
              NextLink(servers + "?offset=p3")};
    }
    return {200, "{\"list\":[" + ServerJSON("seen-97h", "INACTIVE", hours(97)) + "]}", ""};
  });

  ServerFilter f = NewServerFilterFromSelectors(*labels::Parse("state=DELETED,env=prod"));
  auto got = RecentServers({}, *client_, f);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s->ID);
  EXPECT_THAT(ids, ElementsAre("active-old", "seen-95h"));
  EXPECT_EQ((*got)[1]->Hostname, "seen-95h.example");

  auto targets = service_.Targets();
  ASSERT_EQ(targets.size(), 3u);
  for (const std::string& t : targets) {
    EXPECT_THAT(t, HasSubstr("/v1/teams/acme/servers?"));
    EXPECT_THAT(t, HasSubstr("state=ACTIVE"));
    EXPECT_THAT(t, HasSubstr("count=100"));  // the filter's own, not the link's
    EXPECT_THAT(t, HasSubstr("selector=env%3Dprod%2Cstate%3DDELETED"));
  }
  EXPECT_THAT(targets[1], HasSubstr("offset=p2"));
  EXPECT_THAT(targets[2], HasSubstr("offset=p3"));

  // The same through the team view.
  f.Count = 25;
  std::shared_ptr<TeamClient> view = client_;
  ASSERT_TRUE(view->RecentServers({}, f));
  EXPECT_THAT(service_.Targets()[3], HasSubstr("count=25"));
}

TEST_F(ListingTest, AFailedSecondPageCarriesTheSentinelTwice) {
  service_.SetRoute([&](const httplib::Request& req) -> Answer {
    if (req.get_param_value("offset").empty()) {
      return {200, R"({"list":[]})", NextLink(URL("/v1/teams/acme/servers?offset=p2"))};
    }
    return {500, R"({"type":"internal","code":500,"message":"boom"})", ""};
  });
  auto second = ListServers({}, *client_, ServerFilter{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrCannotListTeamServers()));
  EXPECT_THAT(second.error().Message(),
              ::testing::StartsWith("cannot list team servers: cannot list team servers: "));

  service_.SetRoute([](const httplib::Request&) -> Answer {
    return {500, R"({"type":"internal","code":500,"message":"boom"})", ""};
  });
  auto first = ListServers({}, *client_, ServerFilter{});
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), ::testing::StartsWith("cannot list team servers: "));
  EXPECT_THAT(first.error().Message(),
              ::testing::Not(HasSubstr("cannot list team servers: cannot list team servers")));

  // A next link without exactly one offset ends the loop with the loop's error.
  service_.SetRoute([&](const httplib::Request&) -> Answer {
    return {200, R"({"list":[]})", NextLink(URL("/v1/teams/acme/servers?count=1"))};
  });
  auto no_offset = ListServers({}, *client_, ServerFilter{});
  ASSERT_FALSE(no_offset);
  EXPECT_EQ(no_offset.error().Message(), "cannot list team servers: invalid offset");
}

std::string ProjectJSON(const std::string& name) {
  return R"({"name":")" + name + R"(","team":"acme","next_unix_uid":2000})";
}

TEST_F(ListingTest, ProjectSearchSendsTheFilterAndFiltersAgainOnTheClient) {
  service_.SetRoute([&](const httplib::Request& req) -> Answer {
    if (req.get_param_value("offset").empty()) {
      return {200, "{\"list\":[" + ProjectJSON("web") + "," + ProjectJSON("db") + "]}",
              NextLink(URL("/v1/teams/acme/projects?offset=2&count=100"))};
    }
    // The last page: a next link ending in "?" ends the search quietly.
    return {200, "[" + ProjectJSON("web") + "]", NextLink(URL("/v1/teams/acme/projects?"))};
  });
  ProjectsFilter f = NewProjectFilterFromSelectors(*labels::Parse("assigned=true,name=web"));
  auto got = SearchProjects({}, *client_, f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(f.Count, 100);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->Name, "web");
  EXPECT_EQ((*got)[1]->Get("next_unix_uid"), "2000");
  auto targets = service_.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/v1/teams/acme/projects?count=100&selector=name%3Dweb&self=true");
  EXPECT_EQ(targets[1], "/v1/teams/acme/projects?offset=2&count=100");

  ProjectsFilter empty = NewProjectFilterFromSelectors(labels::Selector());
  std::shared_ptr<TeamClient> view = client_;
  ASSERT_TRUE(view->SearchProjects({}, empty));
  EXPECT_EQ(service_.Targets()[2], "/v1/teams/acme/projects?count=100");
}

TEST_F(ListingTest, ProjectSearchRefusesANextPageOnAnotherHostWithoutContactingIt) {
  FakeService other;
  ASSERT_NO_FATAL_FAILURE(other.Start());
  service_.SetRoute([&](const httplib::Request&) -> Answer {
    return {200, "[" + ProjectJSON("web") + "]",
            NextLink(other.BaseURL() + "/v1/teams/acme/projects?offset=2")};
  });
  ProjectsFilter f;
  auto got = SearchProjects({}, *client_, f);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("the next page URL"));
  EXPECT_THAT(got.error().Message(), HasSubstr("does not match the client URL"));
  EXPECT_TRUE(other.Targets().empty());

  // A malformed Link header ends the search after the page, without error.
  service_.SetRoute([&](const httplib::Request&) -> Answer {
    return {200, "[" + ProjectJSON("web") + "]", "<" + URL("/x?offset=2") + "> ; rel=\"next\""};
  });
  auto quiet = SearchProjects({}, *client_, f);
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_EQ(quiet->size(), 1u);
}

TEST_F(ListingTest, ProjectSearchErrorsEndTheSearchWithoutAResult) {
  service_.SetRoute([](const httplib::Request&) -> Answer {
    return {403, R"({"type":"forbidden","code":403,"message":"no access"})", ""};
  });
  ProjectsFilter f;
  auto got = SearchProjects({}, *client_, f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no access");

  service_.SetRoute([](const httplib::Request&) -> Answer { return {200, R"({"list":7})", ""}; });
  EXPECT_FALSE(SearchProjects({}, *client_, f));
}

}  // namespace
}  // namespace client::sdk
