#include "client/sdk/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "client/sdk/errors.h"
#include "slog/capture.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "trace/trace.h"
#include "utils/url.h"
#include "xbackoff/xbackoff.h"

namespace client::sdk {
namespace {

using std::chrono::milliseconds;

struct Seen {
  std::string method, path, body, content_encoding, content_type, accept, auth;
};

// The fake service: handlers answer from a queue of canned answers and
// record what each request carried.
class RequestTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  void SetUp() override {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Encoding"),
                       req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                       req.get_header_value("Authorization")});
      Answer a = answers_.empty() ? Answer{} : answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k, v);
      res.set_content(a.body, "application/json");
    };
    server_.Server().Get(".*", handle);
    server_.Server().Post(".*", handle);
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    client_.clientFactory = httpfactory::New({});
    client_.url = server_.BaseURL() + "/v1";
  }

  void Answers(std::vector<Answer> a) {
    std::lock_guard lock(mu_);
    answers_ = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  vdktest::HttpsTestServer server_;
  vdktest::ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<Seen> seen_;
  remoteClient client_;
};

ResultTarget IntoList(std::vector<std::string>& out) {
  return {true, [&out](const nlohmann::json& j) -> errors::Status {
            if (j.is_null()) return {};
            if (!j.is_array()) return errors::Fail(errors::New("not a list"));
            for (const auto& e : j) out.push_back(e.value("name", ""));
            return {};
          }};
}

TEST_F(RequestTest, BodiesPast10000BytesGoGzipped) {
  for (size_t size : {10000, 10001}) {
    // A JSON string of size bytes, quotes included.
    nlohmann::json body = std::string(size - 2, 'a');
    auto req = client_.relativeRequest({}, "POST", "/things", body);
    ASSERT_TRUE(req);
    ASSERT_TRUE(client_.executeRequestWithContext({}, *req, nullptr));
    Seen s = Requests().back();
    EXPECT_EQ(s.content_encoding, size > kGzipThreshold ? "gzip" : "") << size;
    EXPECT_EQ(s.body, body.dump()) << "the service reads the same JSON, " << size;
    EXPECT_EQ(s.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(s.accept, "application/json");
  }
  auto get = client_.relativeRequest({}, "GET", "/things", std::nullopt);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->req.Headers.Names(), std::vector<std::string>{"Accept"});
}

TEST_F(RequestTest, HeadersComeInTheirOrderWithTheCredentials) {
  struct Static : apiclient::TokenSource {
    errors::Result<apiclient::OAuth2Token> Token(const ctx::Context&) override {
      return apiclient::OAuth2Token{"Bearer", "tok"};
    }
  };
  client_.tokenSource = std::make_shared<Static>();
  client_.hxvToken = "hxv";
  client_.workloadRole = "role";
  auto req = client_.request({}, "POST", "https://api.example/v1/x",
                             nlohmann::json{{"big", std::string(20000, 'b')}});
  ASSERT_TRUE(req);
  std::vector<curlhttp::Header::Entry> want = {{"Content-Encoding", "gzip"},
                                               {"Accept", "application/json"},
                                               {"Content-Type", "application/json; charset=utf-8"},
                                               {"Authorization", "Bearer tok"},
                                               {"X-HXV-Token", "hxv"},
                                               {"X-HXV-Workload-Role", "role"}};
  EXPECT_EQ(req->req.Headers.Entries(), want);
}

TEST_F(RequestTest, TeamNameIsOneEscapedSegment) {
  client_.teamName = "a b/c?d";
  auto req = client_.relativeTeamRequest({}, "GET", "/servers", std::nullopt);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->req.URL, client_.url + "/teams/a%20b%2Fc%3Fd/servers");
  client_.teamName = "plain-team";
  EXPECT_EQ(client_.relativeTeamRequest({}, "GET", "/s", std::nullopt)->req.URL,
            client_.url + "/teams/plain-team/s");
}

TEST_F(RequestTest, ErrorAnswersBecomeRemoteOrMalformedErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "%U" stands for the request URL
  } cases[] = {
      {404, R"({"type":"not_found","code":404,"message":"no such server"})", "no such server"},
      {500, "oops",
       "invalid JSON in the error answer: on HTTP StatusCode 500 from GET to %U:\noops"},
      {502, "{}", "Received malformed 502 error from GET to %U:\n{}"},
      {400, R"({"type":"x","message":"m","access_token":"t0k"})", "m"},
  };
  for (const Case& c : cases) {
    Answers({{c.status, c.body, {}}});
    auto req = client_.relativeRequest({}, "GET", "/things", std::nullopt);
    auto st = client_.executeRequestWithContext({}, *req, nullptr);
    ASSERT_FALSE(st) << c.body;
    std::string want = c.want;
    if (auto i = want.find("%U"); i != std::string::npos) want.replace(i, 2, req->req.URL);
    EXPECT_EQ(st.error().Message(), want);
  }
}

TEST_F(RequestTest, ListsDecodeFromEnvelopeOrBareArray) {
  for (std::string body :
       {R"({"list":[{"name":"a"},{"name":"b"}]})", R"([{"name":"a"},{"name":"b"}])"}) {
    Answers({{200, body, {}}});
    std::vector<std::string> got;
    ResultTarget into = IntoList(got);
    auto req = client_.relativeRequest({}, "GET", "/things", std::nullopt);
    auto st = client_.executeRequestWithContext({}, *req, &into);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"})) << body;
  }
  Answers({{200, "", {}}});
  std::vector<std::string> got;
  ResultTarget into = IntoList(got);
  auto st = client_.executeRequestWithContext(
      {}, *client_.relativeRequest({}, "GET", "/x", std::nullopt), &into);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::As<malformedResponseError>(st.error()));
}

TEST_F(RequestTest, AnUndecodableLoginAnswerDoesNotShowItsToken) {
  Answers({{200,
            R"({"access_token":"secret-at","refresh_token":"secret-rt","expires_in":"soon"})",
            {}}});
  ResultTarget into{false, [](const nlohmann::json& j) -> errors::Status {
                      if (!j.at("expires_in").is_number()) {
                        return errors::Fail(errors::New("expires_in: not a number"));
                      }
                      return {};
                    }};
  auto st = client_.executeRequestWithContext(
      {}, *client_.relativeRequest({}, "POST", "/login", nlohmann::json::object()), &into);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("secret-"), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find("expires_in: not a number: on HTTP StatusCode 200"),
            std::string::npos);
}

// Error texts reach standard error, the "CLI Action failed" log record and
// support bundles: no secret of an answer the client could not use may be
// in them, nor in the debug records of such answers.
TEST_F(RequestTest, SecretsOfUnusableAnswersReachNeitherErrorsNorLogs) {
  const std::string secrets =
      R"("secret_plaintext":"S1","plain_text":{"user":"u","pass":"S2"},"jwt":"S3",)"
      R"("api_key":"S4","code":"S5","crypt_entry":"S6","token":{"value":"S7"},)"
      R"("vault_token":"S8","userPassword":"S9","items":[{"client_secret":"S10"}])";
  const std::vector<std::pair<int, std::string>> answers = {
      {500, "{" + secrets + "}"},
      {403, R"({"message":"no",)" + secrets + "}"},
      // Cut short in the middle of a secret.
      {502, "{" + secrets.substr(0, secrets.find("S8") + 1)},
      {200, "{" + secrets + R"(,"expires_in":"soon"})"},
      {200, "{" + secrets.substr(0, secrets.find("S10") + 2)},
  };
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  ResultTarget into{false, [](const nlohmann::json& j) -> errors::Status {
                      if (!j.contains("expires_in") || !j.at("expires_in").is_number()) {
                        return errors::Fail(errors::New("expires_in: not a number"));
                      }
                      return {};
                    }};
  for (const auto& [status, body] : answers) {
    Answers({{status, body, {}}});
    auto st = client_.executeRequestWithContext(
        {}, *client_.relativeRequest({}, "GET", "/x", std::nullopt), &into);
    ASSERT_FALSE(st) << body;
    const std::string text = st.error().Message();
    EXPECT_EQ(text.find("\"S"), std::string::npos) << text;
    EXPECT_NE(text.find("OMITTED"), std::string::npos) << text;
  }
  slog::SetDefault(saved);
  size_t records = 0;
  for (const slog::Record& r : capture->Records()) {
    const slog::Attr* data = r.Find("data");
    if (data == nullptr) continue;
    ++records;
    EXPECT_EQ(data->value.AsString().find("\"S"), std::string::npos) << data->value.AsString();
  }
  EXPECT_EQ(records, answers.size());
}

// A proxy's or captive portal's page of megabytes: a kilobyte of it in the
// error and in the debug record, not the page.
TEST_F(RequestTest, AnErrorPageIsShownAndLoggedOnlyInPart) {
  const std::string page = "<html>\n" + std::string(3'000'000 - 7, 'x');
  Answers({{502, page, {}}});
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  auto st = client_.executeRequestWithContext(
      {}, *client_.relativeRequest({}, "GET", "/x", std::nullopt), nullptr);
  slog::SetDefault(saved);
  ASSERT_FALSE(st);
  const std::string text = st.error().Message();
  EXPECT_LT(text.size(), 1200u);
  EXPECT_TRUE(text.ends_with("\n<html>\n" + std::string(1017, 'x') + "... 2,998,976 more bytes"))
      << text.substr(0, 200);
  size_t records = 0;
  for (const slog::Record& r : capture->Records()) {
    for (const char* key : {"data", "error"}) {
      if (const slog::Attr* a = r.Find(key)) {
        ++records;
        EXPECT_LT(a->value.AsString().size(), 1200u) << r.message;
      }
    }
  }
  EXPECT_EQ(records, 2u);
}

// A password in the service URL's user part is shown nowhere: not in error
// texts, not in the log's records, not in the request's span.
TEST_F(RequestTest, APasswordInTheURLReachesNoErrorLogOrSpan) {
  struct Spans : trace::SpanProcessor {
    void OnEnd(const trace::SpanData& span) override {
      std::lock_guard lock(mu);
      for (const auto& kv : span.attributes) {
        if (kv.key == "http.url") urls.push_back(std::get<std::string>(kv.value));
      }
    }
    errors::Status Shutdown(const ctx::Context&) override { return {}; }
    std::mutex mu;
    std::vector<std::string> urls;
  };
  auto spans = std::make_shared<Spans>();
  auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(
      std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {spans}}));
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));

  const std::string origin = server_.BaseURL();
  client_.url = "https://alice:pw-s3cret@" + origin.substr(origin.find("://") + 3) + "/v1";
  Answers({{500, "oops", {}}});
  std::vector<std::string> texts;
  auto st = client_.executeRequestWithContext(
      {}, *client_.relativeRequest({}, "GET", "/x", std::nullopt), nullptr);
  ASSERT_FALSE(st);
  texts.push_back(st.error().Message());
  // And when nothing answers at all.
  client_.url = "https://alice:pw-s3cret@127.0.0.1:1/v1";
  st = client_.executeRequestWithContext(
      {}, *client_.relativeRequest({}, "GET", "/x", std::nullopt), nullptr);
  ASSERT_FALSE(st);
  texts.push_back(st.error().Message());

  slog::SetDefault(saved);
  trace::SetTracerProvider(old);
  for (const slog::Record& r : capture->Records()) {
    for (const slog::Attr& a : r.attrs) texts.push_back(a.value.AsString());
  }
  ASSERT_EQ(spans->urls.size(), 2u);
  for (const std::string& u : spans->urls) texts.push_back(u);
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("pw-s3cret"), std::string::npos) << t;
    EXPECT_EQ(t.find("alice"), std::string::npos) << t;
  }
  EXPECT_NE(texts[0].find("xxxxx:xxxxx@"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("xxxxx:xxxxx@"), std::string::npos) << texts[1];
}

TEST_F(RequestTest, PlainHttpURLsAreRefusedBeforeSending) {
  auto req = client_.request({}, "GET", "http://api.example/v1/x", std::nullopt);
  auto st = client_.executeRequestWithContext({}, *req, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), utils::ErrOnlyHttps()));
  EXPECT_TRUE(Requests().empty());
}

const std::string kLimited = R"({"type":"too_many_requests","code":429,"message":"slow down"})";

std::shared_ptr<xbackoff::ExponentialBackOff> Fixed(milliseconds d) {
  return std::make_shared<xbackoff::ExponentialBackOff>(xbackoff::Settings{d, d, 0.0, 1.0});
}

TEST_F(RequestTest, RateLimitedRequestIsSentAgainWithTheSameBody) {
  Answers({{429, kLimited, {}}, {429, kLimited, {}}, {200, "{}", {}}});
  auto c = ctx::WithValue<xbackoff::BackOffCtx>({}, Fixed(milliseconds(10)));
  nlohmann::json body = {{"payload", std::string(12000, 'p')}};
  auto st = client_.executeRequestWithContext(c, *client_.relativeRequest({}, "POST", "/x", body),
                                              nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.body, body.dump());
    EXPECT_EQ(s.content_encoding, "gzip");
  }
}

TEST_F(RequestTest, RateLimitWithoutPolicyOrPastTheDeadlineOrCancelled) {
  Answers({{429, kLimited, {}}});
  auto req = *client_.relativeRequest({}, "GET", "/x", std::nullopt);
  auto st = client_.executeRequestWithContext({}, req, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "slow down");

  auto [dl, stop] = ctx::WithTimeout(
      ctx::WithValue<xbackoff::BackOffCtx>({}, Fixed(std::chrono::seconds(30))), milliseconds(300));
  st = client_.executeRequestWithContext(dl, req, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "your team has exceeded its API rate limit, and several retry attempts were also rate "
            "limited. Please try again later");
  EXPECT_TRUE(errors::Is(st.error(), ErrRateLimitRetriesExceeded()));
  stop();

  auto [cc, cancel] =
      ctx::WithCancel(ctx::WithValue<xbackoff::BackOffCtx>({}, Fixed(std::chrono::seconds(30))));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  st = client_.executeRequestWithContext(cc, req, nullptr);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::Canceled()));
}

// The switch is read once per process, so the request runs in a child
// started with it set, and without the HTTP layer's own dump.
TEST(RequestDebugTest, TheSwitchAlonePrintsTheCurlLineAndEveryPhaseOfTheRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vdktest::ScopedEnv debug(std::string(kDebugHTTPRequestsEnv), "1");
  vdktest::ScopedEnv no_dump("VEMO_DEBUG", std::nullopt);
  auto run = [] {
    vdktest::HttpsTestServer server;
    server.Server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(120));
      res.set_header("Request-Id", "req-7");
      res.set_content("{}", "application/json");
    });
    server.Start();
    vdktest::ScopedEnv cert("SSL_CERT_FILE", server.CACertFile().string());
    remoteClient rc;
    rc.clientFactory = httpfactory::New({});
    rc.url = server.BaseURL() + "/v1";
    auto req = rc.relativeRequest({}, "GET", "/ping", std::nullopt);
    bool ok = req && rc.executeRequestWithContext({}, *req, nullptr);
    std::fflush(stderr);
    // Past the server's and sanitizers' exit work: only the output counts.
    _exit(ok ? 0 : 1);
  };
  // The server's 120 ms come before the first byte, so the time to it is
  // at least that. How they split between the phases is libcurl's stamps':
  // on a loaded machine the server's phase has come out at 116 ms.
  const std::string at_least_120 = "(1[2-9][0-9]|[2-9][0-9][0-9]|[1-9][0-9]{3,}) ms";
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::HasSubstr("curl -X GET '"),
                               ::testing::HasSubstr("==== http metrics ====\n"),
                               ::testing::ContainsRegex("Server processing: +[0-9]+ ms"),
                               ::testing::ContainsRegex("Start Transfer: +" + at_least_120),
                               ::testing::HasSubstr("Request-Id: req-7\n")));
}

}  // namespace
}  // namespace client::sdk
