#include <gtest/gtest.h>

#include "apiclient/utils/utils.h"
#include "client/sdk/errors.h"
#include "client/sdk/ratelimit.h"

namespace client::sdk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ParseIntBase0Test, FollowsThePrefixAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"17", 17},
      {"-1", -1},
      {"+5", 5},
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1", 1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", {}},
      {"abc", {}},
      {"1_", {}},
      {"_1", {}},
      {"1__0", {}},
      {"08", {}},
      {"0x", {}},
      {"0b2", {}},
      {" 1", {}},
      {"1.5", {}},
      {"9223372036854775808", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIntBase0(c.in), c.want) << c.in;
}

curlhttp::Response WithHeader(std::string name, std::string value) {
  curlhttp::Response r;
  r.StatusCode = 429;
  if (!name.empty()) r.Headers.Set(name, value);
  return r;
}

TEST(RateLimitTest, OnlyAnUnwrappedTooManyRequestsErrorIsRetryable) {
  errors::Error limited = errors::Make(remoteError{"too_many_requests", 429, "slow down"});
  errors::Error other = errors::Make(remoteError{"forbidden", 403, "no"});
  curlhttp::Response none = WithHeader("", "");
  EXPECT_TRUE(isRetryableRateLimitError(&none, limited));
  EXPECT_TRUE(isRetryableRateLimitError(nullptr, limited));
  EXPECT_FALSE(isRetryableRateLimitError(&none, errors::Errorf("call: %w", limited)));
  EXPECT_FALSE(isRetryableRateLimitError(&none, other));
  EXPECT_FALSE(isRetryableRateLimitError(&none, errors::Error()));
  for (auto [remaining, want] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"0", true}, {"0x10", true}, {"3", true}, {"-1", false}, {"abc", false}}) {
    auto r = WithHeader(std::string(kRateLimitRemainingHeader), remaining);
    EXPECT_EQ(isRetryableRateLimitError(&r, limited), want) << remaining;
  }
}

TEST(RateLimitTest, WaitRunsUntilRetryAtPlusJitter) {
  auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  auto at = [](std::string v) { return WithHeader(std::string(kRateLimitRetryAtHeader), v); };
  EXPECT_EQ(detail::WaitFromResponse(at("1800000020"), now, milliseconds(0)), seconds(20));
  EXPECT_EQ(detail::WaitFromResponse(at("1800000020"), now, milliseconds(2999)),
            seconds(20) + milliseconds(2999));
  EXPECT_EQ(detail::WaitFromResponse(at("1799999990"), now, milliseconds(5)),
            seconds(-10) + milliseconds(5));
  for (std::string bad : {"", "soon", "1e9", "99999999999999999999"}) {
    EXPECT_EQ(detail::WaitFromResponse(at(bad), now, milliseconds(0)), std::chrono::nanoseconds(-1))
        << bad;
  }
  EXPECT_EQ(detail::WaitFromResponse(WithHeader("", ""), now, milliseconds(0)),
            std::chrono::nanoseconds(-1));
  // The earliest moment taken: the difference from now saturates, no wrap,
  // and the jitter is added to the saturated difference.
  EXPECT_EQ(detail::WaitFromResponse(at("-8589934592"), now, milliseconds(5)),
            std::chrono::nanoseconds::min() + milliseconds(5));
}

TEST(RateLimitTest, RetryWaitIsTheLargerOfPolicyAndServer) {
  auto in = [](seconds s) {
    auto t = std::chrono::system_clock::now() + s;
    return WithHeader(
        std::string(kRateLimitRetryAtHeader),
        std::to_string(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count()));
  };
  auto wait = calculateRetryWaitTime(in(seconds(20)), nullptr);
  EXPECT_GE(wait, seconds(19));
  EXPECT_LE(wait, seconds(23));
  auto thirty = std::make_shared<xbackoff::ExponentialBackOff>(
      xbackoff::Settings{seconds(30), seconds(30), 0.0, 1.0});
  EXPECT_EQ(calculateRetryWaitTime(in(seconds(20)), thirty), seconds(30));
  EXPECT_LE(calculateRetryWaitTime(in(seconds(-60)), nullptr), std::chrono::nanoseconds(0));
  // The policy's wait stands in for a missing server time.
  EXPECT_EQ(calculateRetryWaitTime(WithHeader("", ""), thirty), seconds(30));
}

TEST(CacheControlTest, ReadsNoStoreAndMaxAge) {
  struct Case {
    std::optional<std::string> value;
    CacheLifetime want;
  } cases[] = {
      {std::nullopt, {true, 300}},
      {"", {true, 300}},
      {"no-store, max-age=60", {false, 0}},
      {"max-age=60, no-store", {false, 0}},
      {"max-age=60", {true, 60}},
      {" max-age=10 ,max-age=60", {true, 60}},
      {"max-age=sixty", {false, 0}},
      {"max-age=60, max-age=x", {false, 0}},
      {"max-age", {true, 0}},
      {"private", {true, 0}},
      {"No-Store", {true, 0}},
  };
  for (const Case& c : cases) {
    curlhttp::Header h;
    if (c.value) h.Set("cache-control", *c.value);
    EXPECT_EQ(parseCacheControl(h), c.want) << c.value.value_or("(none)");
  }
}

TEST(ErrorsTest, MalformedResponseTextsAndSecretsMasked) {
  malformedResponseError with{"invalid character 'o'", 500, "GET", "https://api.example/v1/x",
                              "oops"};
  EXPECT_EQ(
      with.Error(),
      "invalid character 'o': on HTTP StatusCode 500 from GET to https://api.example/v1/x:\noops");
  malformedResponseError without{"", 502, "POST", "https://api.example/v1/y", "{}"};
  EXPECT_EQ(without.Error(),
            "Received malformed 502 error from POST to https://api.example/v1/y:\n{}");
  malformedResponseError login{"wrong type", 200, "POST", "u",
                               R"({"access_token":"at-1","nested":{"refresh_token" : "rt-2",)"
                               R"("client_secret":"cs-3","Password":"pw-4","private_key":"pk-5",)"
                               R"("tokens":"keep","n":1},"id_token":"it\"6)"};
  std::string text = login.Error();
  for (const char* secret : {"at-1", "rt-2", "cs-3", "pw-4", "pk-5", "it\\\"6"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find(R"("tokens":"keep")"), std::string::npos) << text;
  // The document is shown as read; the secret cut short is not shown.
  EXPECT_NE(text.find(R"("refresh_token" : "OMITTED")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id_token":)" + std::string(apiclient::utils::kCutShort)),
            std::string::npos)
      << text;
  EXPECT_NE(login.Body.find("at-1"), std::string::npos) << "the raw body is kept";
}

TEST(ErrorsTest, AsConditionalErrorFindsItThroughWraps) {
  errors::Error cond = errors::Make(
      ConditionalError{"access request sent", {std::string(kAccessRequestInProgress), "ar-1"}});
  EXPECT_EQ(cond.Message(), "access request sent");
  auto found = AsConditionalError(errors::Errorf("a: %w", errors::Errorf("b: %w", cond)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->AccessRequest.AccessRequestID, "ar-1");
  EXPECT_FALSE(AsConditionalError(errors::Errorf("a: %w", errors::New("b"))));
  EXPECT_FALSE(AsConditionalError(errors::Error()));
  EXPECT_EQ(errors::Make(remoteError{"t", 1, "server says"}).Message(), "server says");
}

}  // namespace
}  // namespace client::sdk
