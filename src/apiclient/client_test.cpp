/*
 * Checks the client end to end: most tests send callAPI through a real transport to a loopback
 * HTTPS server, the rest hand it a transport or plain values and need no network. In the server
 * tests a handler runs on the server's side and leaves what it saw in shared state, which the test
 * body reads once the call has returned. Routes have to be registered before the server starts,
 * and environment variables set before the client is made, because its configuration is read at
 * that point. The last tests call the wait and header-selection functions directly, with a fixed
 * clock and fixed jitter, so that exact results can be compared.
 */
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "apiclient/client_test_support.h"
#include "apiclient/undecoded.h"
#include "testing/scoped_env.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerTest;

// The fields of the last request the server saw.
struct Seen {
  // Record runs on a server thread and Values on the test's, so both take this lock.
  std::mutex mu;
  // A multimap keeps repeated fields apart, as the client features need. Its keys compare with
  // letter case, so a name has to be asked for exactly as it was sent.
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string target;
  int count = 0;

  // Headers, body and target are replaced by each request while count adds up: after several
  // requests the fields describe the last one and count tells how many there were.
  void Record(const httplib::Request& r) {
    std::lock_guard lock(mu);
    headers.clear();
    for (const auto& [k, v] : r.headers) headers.emplace(k, v);
    body = r.body;
    target = r.target;
    ++count;
  }
  // Returns copies made under the lock; a header that was not sent gives an empty list, which is
  // how the tests check for absence.
  std::vector<std::string> Values(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

class CallAPITest : public ServerTest {
 protected:
  // Answers every request on /x with status and body (JSON).
  void Serve(int status, std::string body, std::string type = "application/json") {
    // Status, body and type are captured by value because the handler runs after Serve has
    // returned.
    auto h = [this, status, body, type](const httplib::Request& r, httplib::Response& w) {
      seen_.Record(r);
      w.status = status;
      if (!body.empty()) w.set_content(body, type.c_str());
    };
    server_.Server().Get("/x", h);
    server_.Server().Post("/x", h);
    // A fatal assertion leaves just the function it stands in, so Serve's callers wrap it in the
    // same macro to end the test when the server does not start.
    ASSERT_NO_FATAL_FAILURE(server_.Start());
  }
  // Runs callAPI on the /x route without extra headers, query or form values, so whatever else the
  // server sees comes from the client's configuration or from the context.
  CallResult Call(APIClient& c, std::string_view method = "GET", RequestBody body = {},
                  ResultDecoder decode = {}, const ctx::Context& cx = ctx::Background()) {
    return c.callAPI(cx, "testapi.x", "/x", method, std::move(body), {}, {}, {}, {},
                     std::move(decode));
  }
  Seen seen_;
};

TEST_F(CallAPITest, DecodesSuccessAndHandsBackErrorAnswersUndecoded) {
  struct Case {
    int status;
    std::string body;
    // Compared as a prefix, since a decoding failure's text goes on with the JSON layer's own
    // cause.
    std::string err;  // "" for success
    bool response;
  };
  const std::vector<Case> cases = {
      {200, R"({"message":"m","extra":1})", "", true},
      // No answer comes back with a decoding failure; its error carries it.
      {200, "", "error unmarshalling the raw HTTP response body: ", false},
      {200, "not json", "error unmarshalling the raw HTTP response body: ", false},
      {204, "", "", true},
      {404, R"({"message":"gone"})", "non-successful status code: 404", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case needs a different answer on the same path, so it gets its own server; the
    // fixture's stays unstarted in this test.
    vdktest::HttpsTestServer server;
    server.Server().Get("/x", [&](const httplib::Request&, httplib::Response& w) {
      w.status = c.status;
      if (!c.body.empty()) w.set_content(c.body, "application/json");
    });
    ASSERT_NO_FATAL_FAILURE(server.Start());
    auto client = NewAPIClient({WithHost(server.BaseURL()), WithTrustedDomainOverride("127.0.0.1"),
                                WithTLSRootCAs(rootcerts::detail::LoadRoots(server.CACertPEM())),
                                WithNoAuthorization()});
    ASSERT_TRUE(client);
    APIError got;
    auto r = Call(**client, "GET", {}, [&](std::string_view b) { return Unmarshal(b, got); });
    EXPECT_EQ(r.Response != nullptr, c.response);
    if (c.err.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Message();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_TRUE(r.Err.Message().starts_with(c.err)) << r.Err.Message();
    }
    // The answer's unknown key "extra" does not make decoding fail.
    if (c.status == 200 && !r.Err) {
      EXPECT_EQ(got.GetMessage(), "m");
    }
    if (c.status == 404) {
      EXPECT_EQ(r.Response->Body, c.body);
    }
    // Although no response is returned here, the error still gives the caller the undecoded body
    // and the same message.
    if (c.status == 200 && r.Err) {
      auto undecoded = errors::As<UndecodedAnswer>(r.Err);
      ASSERT_TRUE(undecoded && undecoded->Response);
      EXPECT_EQ(undecoded->Response->Body, c.body);
      EXPECT_EQ(undecoded->Message, r.Err.Message());
    }
  }
}

// The method decides whether the encoder's bytes are sent: the same function yields nothing on GET
// and the JSON on POST, while a POST with an empty function goes out with an empty body.
TEST_F(CallAPITest, ABodyIsSentOnlyWithPostPutAndPatch) {
  ASSERT_NO_FATAL_FAILURE(Serve(204, ""));
  auto c = Client();
  RequestBody body = [] { return errors::Result<std::string>("{\"a\":1}"); };
  EXPECT_FALSE(Call(*c, "GET", body).Err);
  EXPECT_EQ(seen_.body, "");
  EXPECT_FALSE(Call(*c, "POST", body).Err);
  EXPECT_EQ(seen_.body, "{\"a\":1}");
  EXPECT_FALSE(Call(*c, "POST", {}).Err);
  EXPECT_EQ(seen_.body, "");
}

TEST_F(CallAPITest, ClientWideAndContextHeaders) {
  ASSERT_NO_FATAL_FAILURE(Serve(204, ""));
  auto c = Client({WithClientFeatures({"f1", "f2"}), WithUserAgent("ua/1")});
  auto cx = ctx::WithValue<ContextHeadersKey>(ctx::Background(),
                                              {{"X-Extra", "1"}, {"User-Agent", "ctx/2"}});
  EXPECT_FALSE(Call(*c, "GET", {}, {}, cx).Err);
  auto features = seen_.Values("X-Vemo-HXV-Client-Features");
  // The features arrive as two separate fields, and sorting keeps the check independent of the
  // order in which the server lists them.
  std::sort(features.begin(), features.end());
  EXPECT_EQ(features, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(seen_.Values("X-Extra"), std::vector<std::string>{"1"});
  // The context's User-Agent replaces the configured "ua/1" instead of being added as a second
  // field.
  EXPECT_EQ(seen_.Values("User-Agent"), std::vector<std::string>{"ctx/2"});
  EXPECT_TRUE(seen_.Values("Accept").empty());
  EXPECT_TRUE(seen_.Values("Authorization").empty());
}

TEST_F(CallAPITest, DefaultHeadersFillInWhereTheCallHasNone) {
  ASSERT_NO_FATAL_FAILURE(Serve(204, ""));
  // Has to be in place before Client is called, because the defaults are taken from the
  // environment while the configuration is made.
  vdktest::ScopedEnv env("VEMOZDQ_DEFAULT_HEADER", "X-Env:e,X-Call:default");
  ConfigOption more = [](configuration& cfg) {
    cfg.AddDefaultHeader("User-Agent", "default/1");
    cfg.AddDefaultHeader("X-Ctx", "default");
  };
  auto c = Client({more, WithUserAgent("ua/1")});
  auto cx = ctx::WithValue<ContextHeadersKey>(ctx::Background(), {{"X-Ctx", "ctx"}});
  auto r = c->callAPI(cx, "", "/x", "GET", {}, {{"X-Call", "call"}}, {}, {}, {}, {});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The call's own header and the context's win; a default User-Agent beats
  // the configured one.
  EXPECT_EQ(seen_.Values("X-Env"), std::vector<std::string>{"e"});
  EXPECT_EQ(seen_.Values("X-Call"), std::vector<std::string>{"call"});
  EXPECT_EQ(seen_.Values("X-Ctx"), std::vector<std::string>{"ctx"});
  EXPECT_EQ(seen_.Values("User-Agent"), std::vector<std::string>{"default/1"});
  // The defaults go with every call, not only the first.
  ASSERT_FALSE(Call(*c).Err);
  EXPECT_EQ(seen_.Values("X-Call"), std::vector<std::string>{"default"});
  EXPECT_EQ(seen_.Values("X-Ctx"), std::vector<std::string>{"default"});
}

TEST_F(CallAPITest, RateLimitedAnswersAreRetriedUpToTheBound) {
  // Counts the requests of the current call. Each exchange(0) below reads the count and resets it,
  // so the handler sees 0 for the next call's first attempt.
  std::atomic<int> n{0};
  std::atomic<int64_t> second_at{0};
  // Cutting now to whole seconds before adding 2 puts this moment between one and two seconds
  // ahead of now.
  const int64_t retry_at = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           2;
  server_.Get("/x", [&](const httplib::Request& r, httplib::Response& w) {
    int i = n++;
    if (r.has_header("X-Mode") && r.get_header_value("X-Mode") == "ahead" && i == 1) {
      second_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    }
    // The mode travels as a context header and so comes with every attempt. "ahead" and "bad"
    // return early; "twice" has no branch of its own and falls through to i < 2, giving two 429
    // answers and then 204.
    if (r.get_header_value("X-Mode") == "ahead") {
      w.status = i == 0 ? 429 : 204;
      if (i == 0) w.set_header("X-RateLimit-Retry-At", std::to_string(retry_at));
      return;
    }
    if (r.get_header_value("X-Mode") == "bad") {
      w.status = 429;
      w.set_header("X-RateLimit-Retry-At", "soon");
      return;
    }
    if (r.get_header_value("X-Mode") == "always" || i < 2) {
      w.status = 429;
      w.set_header("X-RateLimit-Retry-At", "0");  // long past: the longest wait
      return;
    }
    w.status = 204;
  });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  auto mode = [](const char* m) {
    return ctx::WithValue<ContextHeadersKey>(ctx::Background(), {{"X-Mode", m}});
  };

  // Past moments wait MaxBackoff (0 here, raised to the 100 ms floor).
  auto fast = Client({WithRateLimitMaxBackOff(0)});
  auto r = Call(*fast, "GET", {}, {}, mode("twice"));
  EXPECT_FALSE(r.Err) << r.Err.Message();
  // Two 429 answers and the final 204.
  EXPECT_EQ(n.exchange(0), 3);

  r = Call(*fast, "GET", {}, {}, mode("always"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "non-successful status code: 429");
  EXPECT_EQ(r.Response->StatusCode, 429);
  // The first attempt plus three retries, the bound when no option sets it. The last 429 then
  // comes back as an ordinary error answer with its response.
  EXPECT_EQ(n.exchange(0), 4);

  auto once = Client({WithRateLimitMaxRetries(0)});
  r = Call(*once, "GET", {}, {}, mode("always"));
  EXPECT_EQ(r.Response->StatusCode, 429);
  EXPECT_EQ(n.exchange(0), 1);

  r = Call(*fast, "GET", {}, {}, mode("bad"));
  ASSERT_TRUE(r.Err);
  // The server did answer, but a retry moment that cannot be read ends the call as if no answer
  // had arrived.
  EXPECT_EQ(r.Response, nullptr);
  EXPECT_EQ(
      r.Err.Message(),
      "error executing the API request: parsing X-RateLimit-Retry-At \"soon\": invalid syntax");
  // "ahead" answers 429 to attempt 0 alone; with a count left over from the "bad" call, its first
  // request would be let through at once.
  n = 0;

  // A moment ahead is waited for.
  auto patient = Client();
  r = Call(*patient, "GET", {}, {}, mode("ahead"));
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_GE(second_at.load(), retry_at * 1000);
}

TEST_F(CallAPITest, OtherErrorStatusesAreNotRetried) {
  ASSERT_NO_FATAL_FAILURE(Serve(503, "{}"));
  // With the longest wait at 0, a wrongly made retry would come quickly and show up in the count.
  auto r = Call(*Client({WithRateLimitMaxBackOff(0)}));
  EXPECT_EQ(r.Response->StatusCode, 503);
  EXPECT_EQ(seen_.count, 1);
}

TEST_F(CallAPITest, CancellingTheContextStopsASlowRequestAndARetryWait) {
  // The handler may still be waiting when the test returns: the fixture's
  // server stops after that, so the flag it reads is shared, not this frame's.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.Get("/slow", [release](const httplib::Request&, httplib::Response& w) {
    // At most 200 sleeps of 25 ms, about 5 s, so the handler ends by itself even when a failed
    // assertion leaves the flag unset.
    for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(25ms);
    w.status = 204;
  });
  server_.Get("/limited", [&](const httplib::Request&, httplib::Response& w) { w.status = 429; });
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  auto c = Client();
  // On /slow the 300 ms run out during the request itself. On /limited the answer is immediate but
  // names no retry moment, so the wait starts from 5 s or more and the deadline falls inside it.
  for (const char* path : {"/slow", "/limited"}) {
    auto [cx, cancel] = ctx::WithTimeout(ctx::Background(), 300ms);
    auto r = c->callAPI(cx, "", path, "GET", {}, {}, {}, {}, {}, {});
    cancel();
    ASSERT_TRUE(r.Err) << path;
    // The deadline error has to stay recognizable beneath the added prefix.
    EXPECT_TRUE(errors::Is(r.Err, ctx::DeadlineExceeded())) << r.Err.Message();
    EXPECT_TRUE(r.Err.Message().starts_with("error executing the API request: "))
        << r.Err.Message();
  }
  *release = true;
}

// A transport that answers itself and records what it was given.
class FakeTransport : public curlhttp::Transport {
 public:
  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context&,
                                               const curlhttp::Request& req) override {
    last = req;
    curlhttp::Response r;
    // A 204 needs no body; a 200 with an empty one would fail to decode.
    r.StatusCode = 204;
    return r;
  }
  curlhttp::Request last;
};

TEST(RoundTripperTest, AGivenTransportCarriesRequestsWhateverTheProxy) {
  auto t = std::make_shared<FakeTransport>();
  auto c = NewAPIClient({WithHost("https://api.vardeko.com/"), WithNoAuthorization(),
                         WithRoundTripper(t), WithProxyURL("http://127.0.0.1:1")});
  ASSERT_TRUE(c);
  auto r = (*c)->callAPI(ctx::Background(), "", "/v1/x", "GET", {}, {},
                         {{"b", {"2"}}, {"a", {"x y", "1"}}}, {}, {}, {});
  EXPECT_FALSE(r.Err) << r.Err.Message();
  // The host's trailing slash is dropped before the path is joined. Query keys come out sorted,
  // the values of one key keep their order, and a space is written as "+".
  EXPECT_EQ(t->last.URL, "https://api.vardeko.com/v1/x?a=x+y&a=1&b=2");
}

// Gives the same token or the same failure each time and counts how often it was asked.
class StaticSource : public TokenSource {
 public:
  explicit StaticSource(errors::Result<OAuth2Token> t) : token_(std::move(t)) {}
  errors::Result<OAuth2Token> Token(const ctx::Context&) override {
    ++calls;
    return token_;
  }
  int calls = 0;

 private:
  errors::Result<OAuth2Token> token_;
};

TEST(AuthorizationTest, EachModeSetsItsHeaders) {
  auto fail_source = std::make_shared<StaticSource>(errors::Fail(errors::New("no token")));
  struct Case {
    std::vector<ConfigOption> opts;
    std::map<std::string, std::string> want;  // "" value: must be absent
  };
  std::vector<Case> cases = {
      {{WithNoAuthorization()}, {{"Authorization", ""}, {"X-HXV-Token", ""}}},
      {{WithHXVToken("hxv")}, {{"X-HXV-Token", "hxv"}, {"X-HXV-Workload-Role", ""}}},
      {{WithHXVToken("hxv"), WithWorkloadRole("role")},
       {{"X-HXV-Token", "hxv"}, {"X-HXV-Workload-Role", "role"}}},
      {{WithNoAuthorization(), WithWorkloadRole("role")}, {{"X-HXV-Workload-Role", ""}}},
      {{WithOAuth2TokenSource(std::make_shared<StaticSource>(OAuth2Token{"Bearer", "abc"}))},
       {{"Authorization", "Bearer abc"}}},
      {{WithOAuth2TokenSource(std::make_shared<StaticSource>(OAuth2Token{"mac", "abc"})),
        WithUserAgentHook([] { return std::string("hooked/1"); })},
       {{"Authorization", "mac abc"}, {"User-Agent", "hooked/1"}}},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    std::vector<ConfigOption> opts = {WithHost("https://api.vardeko.com"), WithRoundTripper(t)};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto client = NewAPIClient(opts);
    ASSERT_TRUE(client) << client.error().Message();
    auto r = (*client)->callAPI(ctx::Background(), "", "/x", "GET", {}, {}, {}, {}, {}, {});
    ASSERT_FALSE(r.Err) << r.Err.Message();
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(t->last.Headers.Has(name)) << name;
      } else {
        EXPECT_EQ(t->last.Headers.Values(name), std::vector<std::string>{value}) << name;
      }
    }
  }
  {
    // No authorization option is given below, so the token from the environment selects the bearer
    // mode. The inner block keeps the variable away from the client made after it.
    vdktest::ScopedEnv token("VEMOZDQ_BEARER_TOKEN", "bt");
    auto t = std::make_shared<FakeTransport>();
    auto client = NewAPIClient({WithHost("https://api.vardeko.com"), WithRoundTripper(t)});
    ASSERT_TRUE(client);
    EXPECT_FALSE(
        (*client)->callAPI(ctx::Background(), "", "/x", "GET", {}, {}, {}, {}, {}, {}).Err);
    EXPECT_EQ(t->last.Headers.Get("Authorization"), "Bearer bt");
  }
  auto t = std::make_shared<FakeTransport>();
  auto client = NewAPIClient({WithHost("https://api.vardeko.com"), WithRoundTripper(t),
                              WithOAuth2TokenSource(fail_source)});
  auto r = (*client)->callAPI(ctx::Background(), "", "/x", "GET", {}, {}, {}, {}, {}, {});
  EXPECT_EQ(r.Err.Message(), "error executing the API request: no token");
  // A failing token source is asked once and not retried.
  EXPECT_EQ(fail_source->calls, 1);
}

TEST(RateLimitWaitTest, WaitsFromTheHeaderAndItsBounds) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  // Without a value the header is left out, which selects the 5 s default; an empty string sets an
  // empty header, which is a parse error.
  auto wait = [&](std::optional<std::string> at, int64_t jitter) {
    curlhttp::Response r;
    if (at) r.Headers.Set("X-RateLimit-Retry-At", *at);
    return detail::RateLimitWait(r, now, jitter);
  };
  // 1000020 lies 20 s after now, and the fixed 100 ms are added: 20100 ms.
  EXPECT_EQ(*wait("1000020", 0), 20100ms);
  EXPECT_EQ(*wait("1000020", 2899), 22999ms);
  EXPECT_EQ(detail::BoundRateLimitWait(*wait("1000020", 2899), 30), 22999ms);
  // 40.1 s is above the bound of 30 s.
  EXPECT_EQ(detail::BoundRateLimitWait(*wait("1000040", 0), 30), 30s);
  // Ten seconds in the past gives -9.9 s, and a negative wait becomes the longest one, not the
  // shortest.
  EXPECT_EQ(detail::BoundRateLimitWait(*wait("999990", 0), 30), 30s);
  // This many seconds do not fit a 64-bit count of nanoseconds, yet the value still has to come
  // out as a long wait.
  EXPECT_EQ(detail::BoundRateLimitWait(*wait("99999999999999", 0), 30), 30s);
  EXPECT_EQ(*wait(std::nullopt, 4999), 9999ms);
  EXPECT_EQ(detail::BoundRateLimitWait(10ms, 30), 100ms);
  EXPECT_FALSE(wait("1.5", 0));
  EXPECT_FALSE(wait("", 0));

  // A moment far in the past taken from today's clock neither wraps into a
  // long wait nor overflows.
  const auto today =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'797'608'808'695'634'044));
  curlhttp::Response far;
  // Either moment fits 64-bit nanoseconds, but their distance of about 9.9 billion seconds exceeds
  // the limit of about 9.2 billion, so a plain subtraction would overflow.
  far.Headers.Set("X-RateLimit-Retry-At", "-8099999933");
  auto past = detail::RateLimitWait(far, today, 0);
  ASSERT_TRUE(past) << past.error().Message();
  EXPECT_LT(*past, std::chrono::nanoseconds::zero());
  EXPECT_EQ(detail::BoundRateLimitWait(*past, 30), 30s);
}

TEST(SelectHeaderTest, ContentTypeAndAccept) {
  EXPECT_EQ(selectHeaderContentType({}), "");
  // JSON wins from any position and in any letter case, and is returned in lower case, not as
  // listed.
  EXPECT_EQ(selectHeaderContentType({"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "text/csv"}), "text/plain");
  EXPECT_EQ(selectHeaderAccept({"text/csv", "text/plain"}), "text/csv,text/plain");
  EXPECT_EQ(selectHeaderAccept({"text/csv", "application/json"}), "application/json");
}

}  // namespace
}  // namespace apiclient
