#include "internal/awssts/sts_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/kinds.h"
#include "internal/awssts/sigv4.h"
#include "ossl/ossl.h"
#include "slog/capture.h"
#include "testing/connect_proxy.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"

namespace internal::awssts {
namespace {

constexpr char kSignedAt[] = "20240101T120000Z";

// A caller-identity request signed at t (kSignedAt by default) for
// us-west-2, as the configuration signer makes it.
std::shared_ptr<const SignedRequest> Signed(
    std::chrono::sys_seconds t = ParseAmzDate(kSignedAt).value()) {
  SigningRequest s;
  s.Method = "POST";
  s.Host = "sts.us-west-2.amazonaws.com";
  s.Headers = {{"Content-Type", {"application/x-www-form-urlencoded; charset=utf-8"}}};
  s.ContentLength = kGetCallerIdentityBody.size();
  s.PayloadHash = ossl::Sha256Hex(kGetCallerIdentityBody);
  EXPECT_TRUE(SignV4(s, {"AKIAIOSFODNN7EXAMPLE", "secret", ""}, "sts", "us-west-2", t));
  s.Headers["Host"] = {s.Host};
  auto r = NewSignedRequest("POST", s.Headers, kGetCallerIdentityBody);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

// A client at a fixed time whose sends are counted and answered with resp.
struct Fake {
  std::atomic<int> sent{0};
  curlhttp::Response resp;
  std::optional<errors::Error> fail;

  Client Make(std::chrono::seconds after_signing) {
    return NewClient({[this, after_signing](Client& c) {
      const auto at = ParseAmzDate(kSignedAt).value() + after_signing;
      c.now = [at] { return std::chrono::system_clock::time_point(at); };
      c.send = [this](const ctx::Context&,
                      const curlhttp::Request&) -> errors::Result<curlhttp::Response> {
        ++sent;
        if (fail) return errors::Fail(*fail);
        return resp;
      };
    }});
  }
};

TEST(STSClient, RequestsSignedOutsideTheWindowAreNotSent) {
  const std::pair<int, bool> cases[] = {{0, true},    {899, true},  {900, true},
                                        {901, false}, {-120, true}, {-121, false}};
  for (const auto& [offset, sent] : cases) {
    SCOPED_TRACE(offset);
    Fake f;
    f.resp.StatusCode = 200;
    f.resp.Body = R"({"GetCallerIdentityResponse":{"GetCallerIdentityResult":{"Account":"1"}}})";
    auto got =
        f.Make(std::chrono::seconds(offset)).GetCallerIdentity(ctx::Background(), Signed().get());
    EXPECT_EQ(f.sent, sent ? 1 : 0);
    if (sent) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Account, "1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrRequestExpired()));
      EXPECT_EQ(got.error().Message(),
                "aws sts bad request: signed outside the allowed time window: signed at "
                "2024-01-01T12:00:00Z");
    }
  }
  // A signing year far from now is outside the window too, not a wrap into it.
  Fake far;
  auto got = far.Make(std::chrono::seconds(0))
                 .GetCallerIdentity(ctx::Background(),
                                    Signed(ParseAmzDate("99991231T235959Z").value()).get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrRequestExpired())) << got.error().Message();
  EXPECT_EQ(far.sent, 0);
  auto none = NewClient().GetCallerIdentity(ctx::Background(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrMalformedRequest()));
  EXPECT_TRUE(none.error().Message().ends_with(": missing signed request"));
}

TEST(STSClient, AnswersAreClassified) {
  const std::string ok_json =
      R"({"GetCallerIdentityResponse":{"GetCallerIdentityResult":{"Account":"123456789012",)"
      R"("Arn":"arn:aws:iam::123456789012:user/ann","UserId":"AIDA1"}}})";
  const std::string ok_xml =
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/ann</Arn>"
      "<UserId>AIDA1</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
      "</GetCallerIdentityResponse>";
  struct Case {
    int status;
    std::string type, body;
    const errors::Error* kind;  // null: the identity
    std::string tail;           // the message's end
  } cases[] = {
      {403, "application/json", R"({"Error":{"Code":"SignatureDoesNotMatch"}})", &ErrRejected(),
       ": status 403 SignatureDoesNotMatch"},
      {400, "", R"({"Error":{"Code":"Throttling"}})", &ErrTryAgainLater(),
       ": status 400 Throttling"},
      {400, "", R"({"Error":{"Code":"RequestTimeout"}})", &ErrUnavailable(),
       ": status 400 RequestTimeout"},
      {429, "", "", &ErrTryAgainLater(), ": status 429 "},
      {408, "", R"({"Error":{"Code":"SignatureDoesNotMatch"}})", &ErrUnavailable(),
       ": status 408 SignatureDoesNotMatch"},
      {503, "text/html", "<html>busy</html>", &ErrUnavailable(), ": status 503 "},
      {301, "", "", &ErrRejected(), ": status 301 "},
      {403, "text/xml",
       "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code></Error></ErrorResponse>",
       &ErrRejected(), ": status 403 AccessDenied"},
      {400, "application/xml", "<Other><Error><Code>SlowDown</Code></Error></Other>",
       &ErrTryAgainLater(), ": status 400 SlowDown"},
      {200, "application/json", "{\"GetCallerIdentityResponse\": [", &ErrUnavailable(),
       ": decoding response: "},
      {200, "text/xml", "<a><b>", &ErrUnavailable(), ": decoding response: "},
      {200, "application/json", ok_json, nullptr, ""},
      {200, "", ok_json, nullptr, ""},
      {200, "text/xml; charset=utf-8", ok_xml, nullptr, ""},
      {200, "TEXT/XML", ok_xml, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type + " " + c.body);
    Fake f;
    f.resp.StatusCode = c.status;
    if (!c.type.empty()) f.resp.Headers.Set("Content-Type", c.type);
    f.resp.Body = c.body;
    auto got = f.Make(std::chrono::seconds(1)).GetCallerIdentity(ctx::Background(), Signed().get());
    EXPECT_EQ(f.sent, 1);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Account, "123456789012");
      EXPECT_EQ(got->Arn, "arn:aws:iam::123456789012:user/ann");
      EXPECT_EQ(got->UserID, "AIDA1");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << got.error().Message();
    const std::string msg = got.error().Message();
    if (c.tail.starts_with(": decoding")) {
      EXPECT_NE(msg.find(c.tail), std::string::npos) << msg;
    } else {
      EXPECT_TRUE(msg.ends_with(c.tail)) << msg;
    }
  }

  // No answer at all, and an error answer that does not decode (a debug
  // record, the code left empty).
  Fake down;
  down.fail = errors::New("connection refused");
  auto got =
      down.Make(std::chrono::seconds(1)).GetCallerIdentity(ctx::Background(), Signed().get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "aws sts internal error: sts unavailable: connection refused");

  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger before = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  Fake garbled;
  garbled.resp.StatusCode = 403;
  garbled.resp.Headers.Set("Content-Type", "application/json");
  garbled.resp.Body = "<html>denied</html>";
  got = garbled.Make(std::chrono::seconds(1)).GetCallerIdentity(ctx::Background(), Signed().get());
  slog::SetDefault(before);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "aws sts bad request: sts rejected the request: status 403 ");
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "cannot decode aws sts error response");
  EXPECT_EQ(records[0].level, slog::Level::kDebug);
}

TEST(STSClient, ContentTypes) {
  for (const char* xml : {"text/xml", "application/xml", "Text/XML; charset=utf-8"}) {
    EXPECT_TRUE(isXMLContentType(xml)) << xml;
  }
  for (const char* other : {"", "application/json", "text/xmlx", "xml", "text/xml; =bad"}) {
    EXPECT_FALSE(isXMLContentType(other)) << other;
  }
}

TEST(STSClient, ParseSplitsTheArn) {
  struct Case {
    CallerIdentity id;
    std::string want;  // "type|name|id|session", or the error's end
    const errors::Error* kind = nullptr;
  } cases[] = {
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/deployer/ci-run-7",
        "AROA1234:ci-run-7"},
       "assumed-role|deployer|AROA1234|ci-run-7"},
      {{"123456789012", "arn:aws:iam::123456789012:user/team/ops/ann", "AIDA1"}, "user|ann|AIDA1|"},
      {{"123456789012", "arn:aws:iam::123456789012:user/ann", "AIDA1"}, "user|ann|AIDA1|"},
      {{"123456789012", "arn:aws:sts::123456789012:federated-user/bob", "1:bob"},
       "federated-user|bob||"},
      {{"123456789012", "arn:aws:iam::123456789012:role/deployer", "AROA1"},
       ": \"role/deployer\"",
       &ErrUnsupportedIdentity()},
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/deployer/", "AROA1:"},
       ": \"assumed-role/deployer/\"",
       &ErrUnsupportedIdentity()},
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/deployer", "AROA1"},
       ": \"assumed-role/deployer\"",
       &ErrUnsupportedIdentity()},
      {{"123456789012", "arn:aws:iam::123456789012:user/", "AIDA1"},
       ": \"user/\"",
       &ErrUnsupportedIdentity()},
      {{"123456789012", "arn:aws:iam::999999999999:user/ann", "AIDA1"},
       ": arn account \"999999999999\", caller account \"123456789012\"",
       &ErrInvalidIdentityResponse()},
      {{"123456789012", "aws:iam::123456789012:user/ann", "AIDA1"},
       ": invalid arn \"aws:iam::123456789012:user/ann\": arn: invalid prefix",
       &ErrInvalidIdentityResponse()},
      {{"123456789012", "arn:aws:iam:123456789012", "AIDA1"},
       ": invalid arn \"arn:aws:iam:123456789012\": arn: not enough sections",
       &ErrInvalidIdentityResponse()},
      {{"", "arn:aws:iam::123456789012:user/ann", "AIDA1"},
       ": no account",
       &ErrInvalidIdentityResponse()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.Arn);
    auto got = Parse(&c.id);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Account, c.id.Account);
      EXPECT_EQ(got->ResourceType + "|" + got->ResourceName + "|" + got->ResourceID + "|" +
                    got->SessionInfo,
                c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << got.error().Message();
      EXPECT_TRUE(got.error().Message().ends_with(c.want)) << got.error().Message();
    }
  }
  auto none = Parse(nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().ends_with(": no caller identity"));
}

// The real road: TLS against the roots SSL_CERT_FILE names, through the
// proxy HTTPS_PROXY names, and at most kMaxSTSAnswerBytes of the answer.
TEST(STSClient, SendsThroughTheEnvironmentsProxyToTheSystemsRoots) {
  vdktest::HttpsTestServer sts({.names = {"sts.us-west-2.amazonaws.com"}});
  std::atomic<int> calls{0};
  std::atomic<bool> huge{false};
  std::string seen_auth;
  sts.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    seen_auth = req.get_header_value("Authorization");
    if (huge) {
      res.set_content(std::string(kMaxSTSAnswerBytes + 10, ' ') + "{}", "application/json");
      return;
    }
    res.set_content(
        "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account>"
        "</GetCallerIdentityResult></GetCallerIdentityResponse>",
        "text/xml");
  });
  ASSERT_NO_FATAL_FAILURE(sts.Start());
  vdktest::ConnectProxy proxy(sts.Port());
  vdktest::ScopedEnv cert("SSL_CERT_FILE", sts.CACertFile().string());
  vdktest::ScopedEnv https_proxy("HTTPS_PROXY", proxy.URL());
  vdktest::ScopedEnv lower("https_proxy", std::nullopt);
  vdktest::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  vdktest::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto req = Signed(now);
  auto got = NewClient().GetCallerIdentity(ctx::Background(), req.get());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Account, "1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_auth, req->Headers().at("Authorization")[0]);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Target, "sts.us-west-2.amazonaws.com:443");

  // Only the first 64 KiB count: a longer answer is cut and no longer JSON.
  huge = true;
  got = NewClient().GetCallerIdentity(ctx::Background(), req.get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrUnavailable()));
  EXPECT_NE(got.error().Message().find(": decoding response: "), std::string::npos);
}

}  // namespace
}  // namespace internal::awssts
