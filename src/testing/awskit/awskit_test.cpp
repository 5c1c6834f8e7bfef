// awskit runs: signing from environment keys, shared files, a container
// endpoint, web identity and an instance role (fake endpoints on loopback),
// the STS hosts per region, and checking what was signed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_paths.h"
#include "ctx/ctx.h"
#include "process/process.h"
#include "testing/http_test_server.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr char kAt[] = "20240101T120000Z";
const std::string kNoCredentials = "aws sts bad request: no aws credentials: ";

struct Outcome {
  int code = -1;
  std::string out, err;
};

class AwskitTest : public ::testing::Test {
 protected:
  // A clean environment: only HOME, PATH, the instance metadata service
  // off unless a test points it at loopback, and the test's variables.
  Outcome Run(std::vector<std::string> args, const Env& vars = {}, std::string input = "") {
    process::Command cmd;
    cmd.name = AWSKIT_PATH;
    cmd.args = std::move(args);
    cmd.env = std::vector<std::string>{"HOME=" + home_.Path().string(), "PATH=/usr/bin:/bin"};
    bool imds = false;
    for (const auto& [k, v] : vars) imds = imds || k == "AWS_EC2_METADATA_SERVICE_ENDPOINT";
    if (!imds) cmd.SetEnv("AWS_EC2_METADATA_DISABLED", "true");
    for (const auto& [k, v] : vars) cmd.SetEnv(k, v);
    cmd.stdin_source = process::Stdin::Bytes(std::move(input));
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
    auto r = process::Run(c, cmd);
    cancel();
    Outcome o;
    if (r) {
      o = {0, r->out, r->err};
    } else if (auto e = errors::As<process::ExitError>(r.error())) {
      o = {e->status.code, e->out, e->err};
    } else {
      ADD_FAILURE() << r.error().Message();
    }
    return o;
  }

  nlohmann::json Sign(const Env& vars, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"sign", "--at", kAt};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = Run(args, vars);
    EXPECT_EQ(o.code, 0) << o.err;
    if (o.code != 0) return nlohmann::json::object();
    return nlohmann::json::parse(o.out);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const auto path = home_.Path() / name;
    std::ofstream(path) << text;
    return path.string();
  }

  static std::string Authorization(const nlohmann::json& signed_req) {
    return signed_req["headers"]["Authorization"][0].get<std::string>();
  }

  vdktest::TempDir home_;
};

const Env kKeys = {{"AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE"},
                   {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}};

Env With(Env base, const Env& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A plain-HTTP server on 127.0.0.1 for the local credential endpoints.
class LoopbackServer {
 public:
  httplib::Server& S() { return server_; }
  void Start() {
    vdktest::detail::WaitOnSlowClients(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(AwskitTest, EnvironmentKeysSignForTheGlobalHostAndCheckBack) {
  auto j = Sign(kKeys);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["host"], "sts.amazonaws.com");
  EXPECT_EQ(j["signing_region"], "us-east-1");
  EXPECT_EQ(j["body"], "Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(j["headers"]["Host"], nlohmann::json::array({"sts.amazonaws.com"}));
  EXPECT_EQ(j["headers"]["X-Amz-Date"], nlohmann::json::array({kAt}));
  EXPECT_EQ(j["headers"]["Content-Type"],
            nlohmann::json::array({"application/x-www-form-urlencoded; charset=utf-8"}));
  EXPECT_FALSE(j["headers"].contains("Content-Length"));
  EXPECT_FALSE(j["headers"].contains("X-Amz-Security-Token"));
  const std::string auth = Authorization(j);
  EXPECT_TRUE(auth.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
      "SignedHeaders=content-length;content-type;host;x-amz-date, Signature="))
      << auth;
  EXPECT_EQ(auth.find("wJalr"), std::string::npos);

  Outcome checked = Run({"check"}, {}, j.dump());
  ASSERT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(checked.out,
            "ok us-east-1\nPOST https://sts.amazonaws.com/\nX-Amz-Date: 20240101T120000Z\n"
            "Authorization: " +
                auth +
                "\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\n"
                "Accept: application/json\n");

  j["headers"]["Host"] = {"sts.us-west-2.amazonaws.com"};
  checked = Run({"check"}, {}, j.dump());
  EXPECT_EQ(checked.code, 1);
  EXPECT_EQ(checked.err,
            "aws sts bad request: malformed signed request: signed for region \"us-east-1\", "
            "host is in \"us-west-2\"\n");
}

TEST_F(AwskitTest, RegionsAndSwitchesChooseTheHost) {
  struct Case {
    Env vars;
    std::string host, region;
  } cases[] = {
      {{{"AWS_REGION", "us-west-2"}}, "sts.us-west-2.amazonaws.com", "us-west-2"},
      {{{"AWS_REGION", "us-east-1-fips"}}, "sts-fips.us-east-1.amazonaws.com", "us-east-1"},
      {{{"AWS_USE_FIPS_ENDPOINT", "true"}}, "sts-fips.us-east-1.amazonaws.com", "us-east-1"},
      {{{"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       "sts.us-east-1.api.aws",
       "us-east-1"},
      {{{"AWS_REGION", "cn-north-1"}}, "sts.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {{{"AWS_REGION", "us-gov-west-1"}, {"AWS_USE_FIPS_ENDPOINT", "true"}},
       "sts.us-gov-west-1.amazonaws.com",
       "us-gov-west-1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto j = Sign(With(kKeys, tc.vars));
    EXPECT_EQ(j["host"], tc.host);
    EXPECT_EQ(j["signing_region"], tc.region);
    EXPECT_NE(Authorization(j).find("/" + tc.region + "/sts/aws4_request"), std::string::npos);
    EXPECT_EQ(Run({"check"}, {}, j.dump()).code, 0);
  }
}

TEST_F(AwskitTest, SessionTokenIsSentAndSigned) {
  auto j = Sign(With({{"AWS_ACCESS_KEY_ID", "ASIAIOSFODNN7EXAMPLE"},
                      {"AWS_SECRET_ACCESS_KEY", "secret"},
                      {"AWS_SESSION_TOKEN", "session-token"}},
                     {}));
  EXPECT_EQ(j["headers"]["X-Amz-Security-Token"], nlohmann::json::array({"session-token"}));
  EXPECT_NE(Authorization(j).find("SignedHeaders=content-length;content-type;host;x-amz-date;"
                                  "x-amz-security-token,"),
            std::string::npos);
  Outcome checked = Run({"check"}, {}, j.dump());
  ASSERT_EQ(checked.code, 0) << checked.err;
  EXPECT_NE(checked.out.find("X-Amz-Security-Token: session-token\n"), std::string::npos);
}

TEST_F(AwskitTest, ProfileFromTheSharedFiles) {
  const Env files = {
      {"AWS_CONFIG_FILE",
       Write("cfg", "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n")},
      {"AWS_SHARED_CREDENTIALS_FILE", Write("creds",
                                            "[dev]\naws_access_key_id = AKIADEVDEVDEVDEV0001\n"
                                            "aws_secret_access_key = devsecret\n")},
  };
  auto j = Sign(files, {"--profile", "dev"});
  EXPECT_EQ(j["host"], "sts.ap-south-1.amazonaws.com");
  EXPECT_NE(Authorization(j).find("Credential=AKIADEVDEVDEVDEV0001/20240101/ap-south-1/sts/"),
            std::string::npos);
  j = Sign(With(files, {{"AWS_PROFILE", "dev"}, {"AWS_REGION", "eu-central-1"}}));
  EXPECT_EQ(j["host"], "sts.eu-central-1.amazonaws.com");
}

TEST_F(AwskitTest, ContainerCredentialsFromALoopbackEndpoint) {
  LoopbackServer server;
  std::atomic<int> authorized{0};
  server.S().Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "container-auth") {
      res.status = 401;
      return;
    }
    ++authorized;
    res.set_content(R"({"AccessKeyId":"ASIACONTAINER0000001","SecretAccessKey":"s",)"
                    R"("Token":"ctok","Expiration":"2030-01-01T00:00:00Z"})",
                    "application/json");
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto j = Sign({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.Base() + "/creds"},
                 {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", Write("tok", "container-auth\n")}});
  EXPECT_EQ(authorized, 1);
  EXPECT_NE(Authorization(j).find("Credential=ASIACONTAINER0000001/"), std::string::npos);
  EXPECT_EQ(j["headers"]["X-Amz-Security-Token"], nlohmann::json::array({"ctok"}));

  Outcome refused = Run({"sign"}, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.Base() + "/creds"},
                                   {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, kNoCredentials + "container credentials: status 401 \"\"\n");
  EXPECT_EQ(refused.err.find("wrong"), std::string::npos);
}

TEST_F(AwskitTest, InstanceRoleAndRegionFromMetadataWithTheTokenOnEveryRead) {
  LoopbackServer server;
  std::atomic<int> reads{0}, tokenless{0};
  server.S().Put("/latest/api/token", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    res.set_content("imds-token", "text/plain");
  });
  const auto guarded = [&](std::string body) {
    return [&, body](const httplib::Request& req, httplib::Response& res) {
      ++reads;
      if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-token") {
        ++tokenless;
        res.status = 401;
        return;
      }
      res.set_content(body, "text/plain");
    };
  };
  server.S().Get("/latest/meta-data/iam/security-credentials/", guarded("role1\n"));
  server.S().Get("/latest/meta-data/iam/security-credentials/role1",
                 guarded(R"({"Code":"Success","AccessKeyId":"ASIAINSTANCE00000001",)"
                         R"("SecretAccessKey":"s","Token":"itok"})"));
  server.S().Get("/latest/meta-data/placement/region", guarded("ap-southeast-2"));
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto j = Sign({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Base() + "/"}});
  EXPECT_EQ(j["host"], "sts.ap-southeast-2.amazonaws.com");
  EXPECT_EQ(j["signing_region"], "ap-southeast-2");
  EXPECT_NE(Authorization(j).find("Credential=ASIAINSTANCE00000001/20240101/ap-southeast-2/"),
            std::string::npos);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(tokenless, 0);

  // A configured region wins over the instance's.
  j = Sign({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Base()}, {"AWS_REGION", "eu-west-3"}});
  EXPECT_EQ(j["host"], "sts.eu-west-3.amazonaws.com");
}

TEST_F(AwskitTest, AnInstanceWithoutARegionAnswerIsAnInternalFailure) {
  LoopbackServer server;
  server.S().Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("t", "text/plain");
  });
  server.S().Get("/latest/meta-data/iam/security-credentials/",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("role1", "text/plain");
                 });
  server.S().Get("/latest/meta-data/iam/security-credentials/role1",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(R"({"Code":"Success","AccessKeyId":"ASIAINSTANCE00000001",)"
                                   R"("SecretAccessKey":"s","Token":"itok"})",
                                   "application/json");
                 });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  Outcome o = Run({"sign"}, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Base()}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "aws sts internal error: getting region from EC2 IMDS: ec2 imds: GET "
            "/latest/meta-data/placement/region: status 404\n");
}

TEST_F(AwskitTest, WebIdentityExchangesTheTokenWithSts) {
  vdktest::HttpsTestServer sts;
  std::string seen;
  sts.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.body;
    res.set_content(
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>ASIAWEBIDENTITY00001</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
        "<SessionToken>wtok</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
        "</AssumeRoleWithWebIdentityResponse>",
        "text/xml");
  });
  ASSERT_NO_FATAL_FAILURE(sts.Start());
  auto j = Sign({{"AWS_WEB_IDENTITY_TOKEN_FILE", Write("jwt", "header.payload.sig")},
                 {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/r"},
                 {"AWS_ROLE_SESSION_NAME", "s1"},
                 {"AWS_ENDPOINT_URL_STS", sts.BaseURL() + "/"},
                 {"SSL_CERT_FILE", sts.CACertFile().string()}});
  EXPECT_NE(Authorization(j).find("Credential=ASIAWEBIDENTITY00001/"), std::string::npos);
  EXPECT_EQ(j["host"], "sts.amazonaws.com");  // the configured endpoint never signs
  EXPECT_EQ(seen,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fr"
            "&RoleSessionName=s1&Version=2011-06-15&WebIdentityToken=header.payload.sig");
}

TEST_F(AwskitTest, FailuresWithoutUsableCredentials) {
  const std::string cfg = Write("cfg",
                                "[profile proc]\ncredential_process = /bin/true\n"
                                "[profile chained]\nrole_arn = arn:aws:iam::1:role/r\n"
                                "source_profile = default\n[profile sso]\nsso_session = corp\n");
  struct Case {
    std::string name;
    Env vars;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"nothing",
       {},
       {},
       kNoCredentials + "no credentials found in the environment, the "
                        "shared files or a container endpoint, and the instance metadata "
                        "service is disabled"},
      {"unknown profile",
       {{"AWS_CONFIG_FILE", cfg}},
       {"--profile", "nope"},
       kNoCredentials + "loading aws config: failed to get shared config profile, nope"},
      {"half the keys",
       {{"AWS_ACCESS_KEY_ID", "AKIAIOSFODNN7EXAMPLE"}},
       {},
       kNoCredentials + "the environment sets AWS_ACCESS_KEY_ID without AWS_SECRET_ACCESS_KEY"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"sign"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    Outcome o = Run(args, tc.vars);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, tc.want + "\n");
    EXPECT_EQ(o.out, "");
  }
  // Profiles that name a source which is not there fail naming it.
  for (const auto& [profile, want] : std::vector<std::pair<std::string, std::string>>{
           {"proc", "credential_process of profile \"proc\": the output is not a JSON object"},
           {"chained",
            "profile \"chained\" names source_profile \"default\", which neither shared file "
            "holds"},
           {"sso",
            "single sign-on of profile \"sso\": the config file has no [sso-session corp] "
            "section"}}) {
    Outcome o = Run({"sign", "--profile", profile}, {{"AWS_CONFIG_FILE", cfg}});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, kNoCredentials + want + "\n");
  }
}

TEST_F(AwskitTest, CheckRefusesBadInput) {
  Outcome o = Run({"check"}, {}, "{not json");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("awskit check: bad input: ")) << o.err;
  o = Run({"check"}, {}, R"({"method":"GET","headers":{},"body":""})");
  EXPECT_EQ(o.err,
            "aws sts bad request: malformed signed request: method must be POST, got "
            "\"GET\"\n");
}

}  // namespace
