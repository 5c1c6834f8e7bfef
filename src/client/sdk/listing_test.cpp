// The server listing and the project search against the fake service,
// through a real team client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "client/sdk/errors.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/project.h"
#include "client/sdk/server_list.h"
#include "text/sprintf.h"

namespace client::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ScopedSpanRecorder;

constexpr char kServersPath[] = "/v1/teams/acme/servers";
constexpr char kProjectsPath[] = "/v1/teams/acme/projects";

std::vector<std::pair<std::string, std::string>> NextLink(const std::string& url) {
  return {{"Link", "<" + url + ">; rel=\"next\""}};
}

class ListingTest : public testsupport::FakeServiceTest {
 protected:
  std::string URL(const std::string& path) const { return server_.BaseURL() + path; }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const Seen& s : Requests()) out.push_back(s.target);
    return out;
  }
};

std::string ServerJSON(const std::string& id, const std::string& state, timestamp::Time seen) {
  return text::Sprintf(R"({"list":[{"id":"%s","hostname":"%s.example","state":"%s",)"
                       R"("last_seen":"%s"}]})",
                       id, id, state, *seen.FormatRFC3339());
}

TEST_F(ListingTest, RecentServersPagesThroughLinksKeepingActiveAndRecentlySeenServers) {
  const timestamp::Time now = timestamp::Now();
  const auto hours = [&](int h) { return now.Add(-std::chrono::hours(h)); };
  Answers(kServersPath, {{200, ServerJSON("active-old", "ACTIVE", hours(1000)),
                          NextLink(URL(kServersPath) + "?offset=p2&count=7")},
                         {200, ServerJSON("seen-95h", "INACTIVE", hours(95)),
                          NextLink(URL(kServersPath) + "?offset=p3")},
                         {200, ServerJSON("seen-97h", "INACTIVE", hours(97))}});

  ServerFilter f = NewServerFilterFromSelectors(*labels::Parse("state=DELETED,env=prod"));
  auto got = RecentServers({}, *client_, f);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s->ID);
  EXPECT_THAT(ids, ElementsAre("active-old", "seen-95h"));
  EXPECT_EQ((*got)[1]->Hostname, "seen-95h.example");

  auto targets = Targets();
  ASSERT_EQ(targets.size(), 3u);
  for (const std::string& t : targets) {
    EXPECT_THAT(t, HasSubstr(std::string(kServersPath) + "?"));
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
  EXPECT_THAT(Targets()[3], HasSubstr("count=25"));
}

TEST_F(ListingTest, AFailedSecondPageCarriesTheSentinelTwice) {
  const Answer boom{500, R"({"type":"internal","code":500,"message":"boom"})"};
  Answers(kServersPath,
          {{200, R"({"list":[]})", NextLink(URL(kServersPath) + "?offset=p2")}, boom});
  auto second = ListServers({}, *client_, ServerFilter{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrCannotListTeamServers()));
  EXPECT_THAT(second.error().Message(),
              ::testing::StartsWith("cannot list team servers: cannot list team servers: "));

  Answers(kServersPath, {boom});
  auto first = ListServers({}, *client_, ServerFilter{});
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), ::testing::StartsWith("cannot list team servers: "));
  EXPECT_THAT(first.error().Message(),
              ::testing::Not(HasSubstr("cannot list team servers: cannot list team servers")));

  // A next link without exactly one offset ends the loop with its error.
  Answers(kServersPath, {{200, R"({"list":[]})", NextLink(URL(kServersPath) + "?count=1")}});
  auto no_offset = ListServers({}, *client_, ServerFilter{});
  ASSERT_FALSE(no_offset);
  EXPECT_EQ(no_offset.error().Message(), "cannot list team servers: invalid offset");
}

std::string ProjectJSON(const std::string& name) {
  return R"({"name":")" + name + R"(","team":"acme","next_unix_uid":2000})";
}

TEST_F(ListingTest, ProjectSearchSendsTheFilterAndFiltersAgainOnTheClient) {
  ScopedSpanRecorder spans;
  Answers(kProjectsPath,
          {{200, "{\"list\":[" + ProjectJSON("web") + "," + ProjectJSON("db") + "]}",
            NextLink(URL(kProjectsPath) + "?offset=2&count=100")},
           // The last page: a next link ending in "?" ends the search quietly.
           {200, "[" + ProjectJSON("web") + "]", NextLink(URL(kProjectsPath) + "?")}});
  ProjectsFilter f = NewProjectFilterFromSelectors(*labels::Parse("assigned=true,name=web"));
  auto got = SearchProjects({}, *client_, f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(f.Count, 100);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->Name, "web");
  EXPECT_EQ((*got)[1]->Get("next_unix_uid"), "2000");
  auto targets = Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], std::string(kProjectsPath) + "?count=100&selector=name%3Dweb&self=true");
  EXPECT_EQ(targets[1], std::string(kProjectsPath) + "?offset=2&count=100");
  const std::vector<std::string> names = spans.Names();
  EXPECT_EQ(std::ranges::count(names, "client.SearchProjects"), 1);
  EXPECT_EQ(std::ranges::count(names, "client.SearchProjectsPages"), 2);

  ProjectsFilter empty = NewProjectFilterFromSelectors(labels::Selector());
  std::shared_ptr<TeamClient> view = client_;
  ASSERT_TRUE(view->SearchProjects({}, empty));
  EXPECT_EQ(Targets()[2], std::string(kProjectsPath) + "?count=100");
}

TEST_F(ListingTest, ProjectSearchRefusesANextPageOnAnotherHostWithoutContactingIt) {
  vdktest::HttpsTestServer other;
  std::atomic<int> contacted = 0;
  other.Server().Get(".*", [&](const httplib::Request&, httplib::Response&) { ++contacted; });
  ASSERT_NO_FATAL_FAILURE(other.Start());
  Answers(kProjectsPath, {{200, "[" + ProjectJSON("web") + "]",
                           NextLink(other.BaseURL() + kProjectsPath + "?offset=2")}});
  ProjectsFilter f;
  auto got = SearchProjects({}, *client_, f);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("the next page URL"));
  EXPECT_THAT(got.error().Message(), HasSubstr("does not match the client URL"));
  EXPECT_EQ(contacted, 0);

  // A malformed Link header ends the search after the page, without error.
  Answers(kProjectsPath, {{200,
                           "[" + ProjectJSON("web") + "]",
                           {{"Link", "<" + URL("/x?offset=2") + "> ; rel=\"next\""}}}});
  auto quiet = SearchProjects({}, *client_, f);
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_EQ(quiet->size(), 1u);
}

TEST_F(ListingTest, ProjectSearchErrorsEndTheSearchWithoutAResult) {
  Answers(kProjectsPath, {{403, R"({"type":"forbidden","code":403,"message":"no access"})"}});
  ProjectsFilter f;
  auto got = SearchProjects({}, *client_, f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no access");

  Answers(kProjectsPath, {{200, R"({"list":7})"}});
  EXPECT_FALSE(SearchProjects({}, *client_, f));
}

}  // namespace
}  // namespace client::sdk
