// `vdk workload authenticate` through the real program against a fake
// service over plain HTTP on loopback and a fake STS over TLS, reached as
// the program reaches AWS: through the CONNECT proxy the environment names,
// trusting the roots SSL_CERT_FILE names. The fake STS and the fake service
// both check every signature with the known secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "cmd/vdk/run_vdk.h"
#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/sigv4.h"
#include "ossl/ossl.h"
#include "testing/connect_proxy.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace awssts = internal::awssts;
using ::testing::HasSubstr;
using vdktest::Ran;

constexpr char kIssuePath[] = "/v1/teams/t1/workloads/conn1/issue_token";
constexpr char kKeyID[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kSessionToken[] = "session-token-value-123";

// "ok", or why the header set and body are not a caller-identity request
// signed with kSecret.
std::string Verify(const awssts::HeaderSet& headers, const std::string& body) {
  const auto one = [&](const std::string& name) -> std::string {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? "" : it->second[0];
  };
  const std::string auth = one("Authorization");
  const size_t scope = auth.find("Credential=");
  if (scope == std::string::npos) return "no credential in " + auth;
  // Credential=KEY/DATE/REGION/sts/aws4_request
  std::vector<std::string> parts;
  std::string cred = auth.substr(scope + 11, auth.find(',', scope) - scope - 11);
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = cred.find('/', at);
    parts.push_back(cred.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 1;
  }
  if (parts.size() != 5 || parts[0] != kKeyID) return "bad scope " + cred;
  auto at = awssts::ParseAmzDate(one("X-Amz-Date"));
  if (!at) return "bad date";
  awssts::SigningRequest s;
  s.Method = "POST";
  s.Host = one("Host");
  s.Headers = {{"Content-Type", {one("Content-Type")}}};
  s.ContentLength = body.size();
  s.PayloadHash = ossl::Sha256Hex(body);
  if (!awssts::SignV4(s, {kKeyID, kSecret, one("X-Amz-Security-Token")}, "sts", parts[2], *at)) {
    return "cannot sign";
  }
  return s.Headers["Authorization"][0] == auth ? "ok" : "signature mismatch";
}

class WorkloadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Respond(kIssuePath, [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      bodies_.push_back(nlohmann::json::parse(req.body));
      return issue_answer_;
    });
    ASSERT_NO_FATAL_FAILURE(service_.Start());
    sts_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      awssts::HeaderSet h;
      for (const auto& [k, v] : req.headers) h[awssts::CanonicalHeaderKey(k)].push_back(v);
      std::lock_guard lock(mu_);
      sts_checks_.push_back(Verify(h, req.body));
      res.status = sts_status_;
      res.set_content(sts_body_, sts_type_);
    });
    ASSERT_NO_FATAL_FAILURE(sts_.Start());
    proxy_ = std::make_unique<vdktest::ConnectProxy>(sts_.Port());
  }

  // The program with the fake service as HXV_ADDR and AWS reachable only
  // through the proxy; the AWS keys unless aws is false.
  Ran Run(std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> vars = {}, bool aws = true) {
    vars.emplace("HXV_ADDR", service_.Base());
    vars.emplace("VDK_ALLOW_INSECURE_HTTP", "true");
    vars.emplace("VDK_KEYRING", "system");
    vars.emplace("SSL_CERT_FILE", sts_.CACertFile().string());
    vars.emplace("HTTPS_PROXY", proxy_->URL());
    vars.emplace("NO_PROXY", "127.0.0.1");
    for (const char* v : {"https_proxy", "HTTP_PROXY", "http_proxy", "no_proxy", "AWS_PROFILE",
                          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_DEFAULT_REGION",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "VDK_TEAM"}) {
      vars.emplace(v, std::nullopt);
    }
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
    vars.emplace("AWS_CONFIG_FILE", (home_.Path() / "no-aws-config").string());
    vars.emplace("AWS_SHARED_CREDENTIALS_FILE", (home_.Path() / "no-aws-credentials").string());
    if (aws) {
      vars.emplace("AWS_ACCESS_KEY_ID", kKeyID);
      vars.emplace("AWS_SECRET_ACCESS_KEY", kSecret);
      vars.emplace("AWS_SESSION_TOKEN", kSessionToken);
      vars.emplace("AWS_REGION", "us-west-2");
    }
    return vdktest::RunVdk(args, {.home = home_.Path().string(), .vars = vars, .detached = true});
  }

  std::vector<nlohmann::json> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> STSChecks() {
    std::lock_guard lock(mu_);
    return sts_checks_;
  }
  size_t IssueCalls() { return service_.Count(std::string("POST ") + kIssuePath); }

  std::string Logs() const { return vdktest::VdkLogs(home_.Path()); }

  vdktest::TempDir home_;
  vdktest::FakeService service_{{.plain_http = true}};
  vdktest::HttpsTestServer sts_{{.names = {"sts.us-west-2.amazonaws.com", "sts.amazonaws.com"}}};
  std::unique_ptr<vdktest::ConnectProxy> proxy_;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
  std::vector<std::string> sts_checks_;
  vdktest::Answer issue_answer_{200, R"({"token":"hxv-issued-token"})"};
  int sts_status_ = 200;
  std::string sts_type_ = "text/xml";
  std::string sts_body_ =
      "<GetCallerIdentityResponse><GetCallerIdentityResult>"
      "<Arn>arn:aws:sts::123456789012:assumed-role/deployer/ci</Arn><UserId>AROA1:ci</UserId>"
      "<Account>123456789012</Account></GetCallerIdentityResult></GetCallerIdentityResponse>";
};

TEST_F(WorkloadCommandTest, FlagErrorsFollowTheHelpAndSendNothing) {
  const std::string list = "jwt-env, api-key-env, aws|aws-profile";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> vars;
    std::string err;
  } cases[] = {
      {{"wl", "auth", "-c", "conn1", "--jwt-env", "J"},
       {},
       "no team specified, use --team or set VDK_TEAM"},
      {{"wl", "auth", "-c", "conn1", "--jwt-env", "J"}, {{"VDK_TEAM", ""}}, "team name is empty"},
      {{"wl", "auth", "--team", "t1", "--jwt-env", "J"},
       {},
       "no workload connection specified, use --connection"},
      {{"wl", "auth", "--team", "t1", "--connection=", "--jwt-env", "J"},
       {},
       "workload connection name is empty"},
      {{"wl", "auth", "--team", "t1", "-c", "conn1", "--jwt-env", "J", "--api-key-env", "K"},
       {},
       "only one of " + list + " flags can be set"},
      {{"wl", "auth", "--team", "t1", "-c", "conn1"}, {}, "one of " + list + " flags is required"},
      {{"wl", "auth", "--team", "t1", "-c", "conn1", "--jwt-env="}, {}, "jwt-env flag is empty"},
      {{"wl", "auth", "--team", "t1", "-c", "conn1", "--aws", "--aws-profile="},
       {},
       "aws-profile flag is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = Run(c.args, c.vars);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, ::testing::StartsWith("NAME:\n   vdk workload authenticate - Authenticate "
                                             "to a workload connection\n"));
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
  EXPECT_EQ(IssueCalls(), 0u);
  EXPECT_TRUE(STSChecks().empty());
}

TEST_F(WorkloadCommandTest, EnvironmentCredentialsAreSentAndTheTokenPrinted) {
  Ran r = Run({"workload", "authenticate", "--team", "t1", "-c", "conn1", "--jwt-env", "MY_JWT"},
              {{"MY_JWT", "eyJ.jwt.sig"}}, /*aws=*/false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hxv-issued-token\n");
  r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--api-key-env", "MY_KEY", "-r", ""},
          {{"MY_KEY", "k-123"}, {"HXV_ADDR", service_.Base() + "/prefix/v2/"}}, false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hxv-issued-token\n");
  ASSERT_EQ(Bodies().size(), 2u);
  EXPECT_EQ(Bodies()[0], (nlohmann::json{{"credential_type", "jwt"}, {"jwt", "eyJ.jwt.sig"}}));
  EXPECT_EQ(
      Bodies()[1],
      (nlohmann::json{{"credential_type", "api_key"}, {"api_key", "k-123"}, {"role_hint", ""}}));
  for (const auto& seen : service_.Requests()) {
    EXPECT_EQ(seen.path, kIssuePath);
    EXPECT_FALSE(seen.Has("Authorization"));
  }

  // A variable that is not set: refused before any request.
  r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--jwt-env", "NOPE"},
          {{"NOPE", std::nullopt}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "error: failed to construct issue token request: environment variable NOPE is not set\n");
  EXPECT_EQ(IssueCalls(), 2u);

  // The service's refusal with its body, and an answer without a token.
  issue_answer_ = vdktest::Answer(400, R"({"message":"bad workload"})");
  r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--jwt-env", "J"}, {{"J", "x"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: issue HXV token: got http status code 400, providing non-default result: "
            "response: {\"message\":\"bad workload\"}\n");
  issue_answer_ = vdktest::Answer(200, R"({"token":""})");
  r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--jwt-env", "J"}, {{"J", "x"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: received empty token\n");
}

TEST_F(WorkloadCommandTest, AWSProofIsCheckedWithSTSThenForwarded) {
  Ran r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--aws"},
              {{"VDK_DEBUG", "1"}, {"VEMO_DEBUG", "http.request"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hxv-issued-token\n");
  EXPECT_EQ(STSChecks(), std::vector<std::string>{"ok"});
  ASSERT_FALSE(proxy_->Requests().empty());
  EXPECT_EQ(proxy_->Requests()[0].Target, "sts.us-west-2.amazonaws.com:443");
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto& proof = bodies[0]["aws_signed_request"];
  EXPECT_EQ(bodies[0]["credential_type"], "aws_iam");
  EXPECT_EQ(proof["method"], "POST");
  auto headers_json = base64::DecodeStd(proof["headers"].get<std::string>());
  auto body = base64::DecodeStd(proof["body"].get<std::string>());
  ASSERT_TRUE(headers_json && body);
  EXPECT_EQ(*body, "Action=GetCallerIdentity&Version=2011-06-15");
  const auto headers = nlohmann::json::parse(*headers_json).get<awssts::HeaderSet>();
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type", "Host", "X-Amz-Date",
                                             "X-Amz-Security-Token"}));
  EXPECT_EQ(Verify(headers, *body), "ok");
  // No credential reaches either stream or the logs, debugging or not.
  for (const char* secret : {kSecret, kSessionToken}) {
    EXPECT_EQ((r.out + r.err + Logs()).find(secret), std::string::npos) << secret;
  }
  EXPECT_THAT(Logs() + r.err, HasSubstr("verified AWS caller identity"));

  r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--jwt-env", "J"},
          {{"J", "eyJ.secret.jwt"}, {"VDK_DEBUG", "1"}, {"VEMO_DEBUG", "http.request"}}, false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ((r.err + Logs()).find("eyJ.secret.jwt"), std::string::npos) << r.err;
}

TEST_F(WorkloadCommandTest, STSRefusalsStopBeforeTheService) {
  struct Case {
    int status;
    std::string type, body, err;
  } cases[] = {
      {403, "text/xml",
       "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code></Error></ErrorResponse>",
       "aws sts bad request: sts rejected the request: status 403 SignatureDoesNotMatch"},
      {400, "application/json", R"({"Error":{"Code":"Throttling"}})",
       "aws sts internal retryable error: sts unavailable, try again later: status 400 Throttling"},
      {301, "text/plain", "", "aws sts bad request: sts rejected the request: status 301 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    sts_status_ = c.status;
    sts_type_ = c.type;
    sts_body_ = c.body;
    Ran r = Run({"wl", "auth", "--team", "t1", "-c", "conn1", "--aws"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: failed to construct issue token request: failed to verify AWS credentials "
              "with STS: " +
                  c.err + "\n");
  }
  EXPECT_EQ(IssueCalls(), 0u);
}

}  // namespace
