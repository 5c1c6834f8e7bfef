// Resolution against the fake service.
#include "client/sdk/resolve.h"

#include <gtest/gtest.h>

#include "client/sdk/errors.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"
#include "rootcerts/rootcerts.h"
#include "text/text.h"
#include "xbackoff/xbackoff.h"

namespace client::sdk {
namespace {

using testsupport::ScopedSpanRecorder;

// Fixture for the resolution calls. The tests compare whole request bodies as text, so the feature
// list is rebuilt here exactly as it goes over the wire, without spaces.
class ResolveTest : public testsupport::FakeServiceTest {
 protected:
  // "client_features" as every resolution sends it.
  std::string Features() {
    std::string out = R"("client_features":[)";
    const auto& all = AllClientFeatures({});
    // The comma goes before each entry but the first, so two features a and b give
    // "client_features":["a","b"]. The names come from AllClientFeatures, so the expected text
    // follows that list when it changes. They are not escaped for JSON here.
    for (size_t i = 0; i < all.size(); ++i) out += (i ? ",\"" : "\"") + all[i] + "\"";
    return out + "]";
  }
};

// Pins the request body in three cases: no filters, text filters with an extra one, and a filter
// whose value is not a text.
TEST_F(ResolveTest, SendsTheFilterMapAlwaysNullWithoutFilters) {
  // Must exist before the call, so that the call's span is recorded and can be counted below.
  ScopedSpanRecorder spans;
  RequestOptions none = NewRequestOptions();
  auto got = client_->Resolve({}, {"web", "db"}, true, none);
  ASSERT_TRUE(got) << got.error().Message();
  Seen s = Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/v1/resolve") << "not team-scoped";
  EXPECT_EQ(s.authorization, "Bearer tok");
  // Compared as text, which pins the order of the members too. With no filters the member is still
  // written, as null, and not left out.
  EXPECT_EQ(s.body, "{" + Features() +
                        R"(,"include_user_access_methods":true,"names":["web","db"],)"
                        R"("user_access_method_filters":null})");
  EXPECT_TRUE(got->Results.empty()) << "no \"results\" in the answer";
  EXPECT_EQ(std::ranges::count(spans.Names(), "client.http.Resolve"), 1);

  // Of the two filters only "identity" reaches the request; "color" is dropped. The one filter is
  // repeated under each name, so names a and b give two equal objects.
  RequestOptions root;
  root.UserAccessMethodFilters = {{"identity", "root"}, {"color", "blue"}};
  ASSERT_TRUE(client_->Resolve({}, {"a", "b"}, false, root));
  EXPECT_EQ(Last().body, "{" + Features() +
                             R"(,"include_user_access_methods":false,"names":["a","b"],)"
                             R"("user_access_method_filters":{"a":{"identity":"root"},)"
                             R"("b":{"identity":"root"}}})");

  // The number 5 is not accepted as an identity, yet the call does not fail. The name keeps an
  // empty object, which differs from the null sent when there are no filters.
  RequestOptions number;
  number.UserAccessMethodFilters = {{"identity", 5}};
  ASSERT_TRUE(client_->Resolve({}, {"a"}, true, number));
  EXPECT_NE(Last().body.find(R"("user_access_method_filters":{"a":{}})"), std::string::npos)
      << Last().body;
}

// Each case pairs the answer's headers with the two hints expected from them. Without the header
// the answer may be kept for 300 seconds; an age that is not a number makes it not cacheable,
// while "private" leaves it cacheable with an age of 0.
TEST_F(ResolveTest, CachingHintsComeFromCacheControl) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool cacheable;
    int64_t seconds;
  } cases[] = {
      {{}, true, 300},
      {{{"Cache-Control", "no-store"}}, false, 0},
      {{{"Cache-Control", "max-age=600"}}, true, 600},
      {{{"Cache-Control", "max-age=abc"}}, false, 0},
      {{{"Cache-Control", "private"}}, true, 0},
  };
  for (const Case& c : cases) {
    Answers("/v1/resolve", {{200, R"({"results":[]})", c.headers}});
    auto got = client_->Resolve({}, {"web"}, true, NewRequestOptions());
    // The first case has no headers, so reading headers[0] for its label would be out of bounds.
    const std::string name = c.headers.empty() ? "none" : c.headers[0].second;
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(got->Cacheable, c.cacheable) << name;
    EXPECT_EQ(got->MaxCacheTimeSeconds, c.seconds) << name;
  }
}

// Covers the conversion of servers and methods, then the JSON written for a name that matched
// nothing.
TEST_F(ResolveTest, ResultsAreConvertedInTheServicesOrder) {
  Answers("/v1/resolve", {{200, R"({"results":[
      {"name":"web","servers":[{"id":"s1","hostname":"web-1","project_id":"p"},
                               {"id":"s2","hostname":"web-2"}],
       "user_access_methods":[{"identity":"root","access_credential":"ssh-certificate",
                               "rule_resource_type":"server"}]},
      {"name":"nothing"}]})"}});
  auto got = client_->Resolve({}, {"web", "nothing"}, true, NewRequestOptions());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Results.size(), 2u);
  const ServerResolutionResult& web = got->Results[0];
  EXPECT_EQ(web.Name, "web");
  ASSERT_EQ(web.Servers.size(), 2u);
  EXPECT_EQ(web.Servers[0].ID, "s1");
  EXPECT_EQ(web.Servers[1].Hostname, "web-2");
  ASSERT_EQ(web.UserAccessMethods.size(), 1u);
  // The method is written in the SDK's own form: "rule_resource_type" from the answer is gone,
  // while members the answer did not have appear as an empty text or null.
  EXPECT_EQ(*web.UserAccessMethods[0].MarshalJSON(),
            R"({"identity":"root","access_credential":"ssh-certificate","short_text":"",)"
            R"("conditionals":null,"rule_ids":null,"details":null,"resource_status":""})");
  EXPECT_EQ(got->Results[1].Name, "nothing");
  EXPECT_TRUE(got->Results[1].Servers.empty());

  // The answer for this name had no "servers" member at all, but the record writes it as an empty
  // array. Only the access methods disappear when empty.
  auto nothing = apiclient::Marshal(got->Results[1]);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, R"({"name":"nothing","servers":[]})")
      << "access methods are left out when there are none";
}

TEST_F(ResolveTest, FailuresReturnNoResult) {
  // A status of 200 is not enough for success: a name of the wrong JSON type and a body that is
  // not JSON fail just as the 500 does.
  for (auto [status, body] :
       std::vector<std::pair<int, std::string>>{{500, R"({"type":"internal","message":"boom"})"},
                                                {200, R"({"results":[{"name":5}]})"},
                                                {200, "not json"}}) {
    Answers("/v1/resolve", {{status, body}});
    auto got = client_->Resolve({}, {"web"}, true, NewRequestOptions());
    EXPECT_FALSE(got) << body;
  }
}

TEST_F(ResolveTest, RateLimitsAreWaitedOutUnderTheCallersPolicy) {
  // Without retries of the generated client's own, every wait is the
  // caller's policy.
  client_->zdqClientFactory = NewZDQClientFactory(
      client_->url,
      {apiclient::WithTeam("acme"), apiclient::WithOAuth2TokenSource(client_->tokenSource),
       apiclient::WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM())),
       apiclient::WithRateLimitMaxRetries(0)},
      Options{});
  const Answer limited{429, R"({"type":"too_many_requests","code":429,"message":"slow down"})"};
  const Answer ok{200, R"({"results":[{"name":"web","servers":[]}]})"};
  // Both durations are 10 ms, so the five waits below add little to the test's run time.
  auto fixed = [] {
    auto d = std::chrono::milliseconds(10);
    return std::make_shared<xbackoff::ExponentialBackOff>(xbackoff::Settings{d, d, 0.0, 1.0});
  };

  Answers("/v1/resolve", {limited, limited, limited, limited, limited, ok});
  // The policy travels in the context, not in the options. The later calls that derive a context
  // from c therefore carry it too, and the call made with an empty context does not.
  auto c = ctx::WithValue<xbackoff::BackOffCtx>({}, fixed());
  auto got = client_->Resolve(c, {"web"}, true, NewRequestOptions());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Results.size(), 1u);
  EXPECT_EQ(Requests().size(), 6u) << "five rate limits waited out, then the answer";

  // This single limit also serves the retries of the next call, which finds no other answer until
  // its deadline.
  Answers("/v1/resolve", {limited});
  got = client_->Resolve({}, {"web"}, true, NewRequestOptions());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "slow down") << "without a policy the limit is the answer";

  // The policy is in force, but the limit does not end within 300 ms. The call then reports that
  // the retries were exceeded, not the service's "slow down".
  auto [dl, stop] = ctx::WithTimeout(c, std::chrono::milliseconds(300));
  got = client_->Resolve(dl, {"web"}, true, NewRequestOptions());
  stop();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrRateLimitRetriesExceeded())) << got.error().Message();

  // The deadline may pass during a request instead of a wait (on a busy
  // machine, the 300 ms above): the same answer.
  Answers("/v1/resolve", {limited});
  // One nanosecond, and the wait after it, make sure that the deadline has passed before Resolve
  // starts.
  auto [gone, stop_gone] = ctx::WithTimeout(c, std::chrono::nanoseconds(1));
  (void)gone.WaitFor(std::chrono::seconds(5));
  got = client_->Resolve(gone, {"web"}, true, NewRequestOptions());
  stop_gone();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrRateLimitRetriesExceeded())) << got.error().Message();

  // A spent limit is not waited for.
  Answers("/v1/resolve", {{429, limited.body, {{"X-RateLimit-Remaining", "-1"}}}});
  // A policy is present and five seconds remain, yet the service's own error must come back. The
  // deadline only bounds the test should the call wait after all.
  auto [spent, stop_spent] = ctx::WithTimeout(c, std::chrono::seconds(5));
  got = client_->Resolve(spent, {"web"}, true, NewRequestOptions());
  stop_spent();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "slow down");
}

}  // namespace
}  // namespace client::sdk
