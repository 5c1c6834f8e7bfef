// The access path's operations against a loopback HTTPS server standing in
// for the service: what each sends, and how each reads the answers.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/mfa_approvals_api.h"
#include "apiclient/gen/rdp_signing_api.h"
#include "apiclient/gen/server_agent_api.h"
#include "apiclient/gen/servers_api.h"
#include "apiclient/gen/teams_api.h"
#include "apiclient/gen/workloads_api.h"
#include "apiclient/sentinels.h"
#include "trace/trace.h"

namespace apiclient {
namespace {

class AccessOpsTest : public testsupport::RecordingServerTest {};

using testsupport::Of;
using testsupport::Sent;

TEST_F(AccessOpsTest, EachOperationSendsItsMethodPathQueryHeadersAndBody) {
  auto spans = std::make_shared<testsupport::SpanRecorder>();
  auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(
      std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {spans}}));
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;

  IssueRequest jwt;
  jwt.SetCredentialType("jwt").SetJwt("ey.j");
  IssueRequest bare;
  bare.SetCredentialType("api_key");
  IssueRequest aws;
  aws.SetCredentialType("aws_iam").SetAwsSignedRequest(NewAWSSignedRequest("POST", "", "Ym9keQ=="));
  ResolveResourceNamesRequest names;
  names.SetNames({"web-1"});
  CheckinResourceRequest checkin;
  checkin.SetResourceId("r1");

  constexpr const char* kJSON = "application/json";
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, accept, body, span;
  };
  const std::vector<Case> cases = {
      {"list servers, nothing set", [&] { return Of(api.TeamsAPI.ListServers(bg, "t").Execute()); },
       "GET", "/v1/teams/t/servers", "", kJSON, "", "teamsapi.listServers"},
      {"list servers, AdServers",
       [&] { return Of(api.TeamsAPI.ListServers(bg, "t").AdServers(true).Execute()); }, "GET",
       "/v1/teams/t/servers?AdServers=true", "", kJSON, "", "teamsapi.listServers"},
      {"list servers, count 0 and a replaced value",
       [&] {
         return Of(api.TeamsAPI.ListServers(bg, "t")
                       .Count(0)
                       .InstanceId("i-1")
                       .InstanceId("i-2")
                       .Execute());
       },
       "GET", "/v1/teams/t/servers?count=0&instance_id=i-2", "", kJSON, "", "teamsapi.listServers"},
      {"list servers, every key",
       [&] {
         return Of(api.TeamsAPI.ListServers(bg, "t")
                       .AdServers(false)
                       .AltNamesContains("a b")
                       .Bastion("bh")
                       .CanonicalName("cn")
                       .CloudAccount("ca")
                       .CloudProvider("aws")
                       .Count(25)
                       .Credentialed(true)
                       .Descending(false)
                       .Hostname("h")
                       .Id("id")
                       .InstanceId("i")
                       .Managed(true)
                       .Offset("o&x=1")
                       .Prev(true)
                       .ProjectName("p")
                       .State("ACTIVE")
                       .Selector("env=prod")
                       .IncludeLabels(true)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/servers?AdServers=false&alt_names_contains=a+b&bastion=bh&canonical_name=cn&"
       "cloud_account=ca&cloud_provider=aws&count=25&credentialed=true&descending=false&"
       "hostname=h&id=id&include_labels=true&instance_id=i&managed=true&offset=o%26x%3D1&prev=true&"
       "project_name=p&selector=env%3Dprod&state=ACTIVE",
       "", kJSON, "", "teamsapi.listServers"},
      {"list servers, team name with / and space",
       [&] { return Of(api.TeamsAPI.ListServers(bg, "a/b c").Execute()); }, "GET",
       "/v1/teams/a%2Fb%20c/servers", "", kJSON, "", "teamsapi.listServers"},
      {"resolve, no body", [&] { return Of(api.ServersAPI.ResolveResource(bg).Execute()); }, "POST",
       "/v1/resolve", kJSON, kJSON, "", "serversapi.resolveResource"},
      {"resolve, body",
       [&] {
         return Of(api.ServersAPI.ResolveResource(bg).ResolveResourceNamesRequest(names).Execute());
       },
       "POST", "/v1/resolve", kJSON, kJSON, R"({"names":["web-1"]})", "serversapi.resolveResource"},
      {"capabilities", [&] { return Of(api.ServerAgentAPI.ServerCapabilities(bg).Execute()); },
       "POST", "/v1/server_capabilities", "", kJSON, "", "serveragentapi.serverCapabilities"},
      {"RDP certificate",
       [&] { return Of(api.RdpSigningAPI.GetRDPSigningCertificate(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/rdp-signing-certificate", "", kJSON, "",
       "rdpsigningapi.getRDPSigningCertificate"},
      {"access request, no body",
       [&] { return Of(api.TeamsAPI.AccessRequestCreate(bg, "t").Execute()); }, "POST",
       "/v1/teams/t/access_requests", kJSON, kJSON, "", "teamsapi.accessRequestCreate"},
      {"MFA approval, no body",
       [&] { return Of(api.MfaApprovalsAPI.CreateMFAApproval(bg, "t").Execute()); }, "POST",
       "/v1/teams/t/mfa_approvals", kJSON, kJSON, "", "mfaapprovalsapi.createMFAApproval"},
      {"checked out, nothing set",
       [&] { return Of(api.TeamsAPI.ListAllCheckedOutResourcesByUser(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/checked_out_resources", "", kJSON, "",
       "teamsapi.listAllCheckedOutResourcesByUser"},
      {"checked out, pending check-in false",
       [&] {
         return Of(api.TeamsAPI.ListAllCheckedOutResourcesByUser(bg, "t")
                       .IncludePendingCheckin(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/checked_out_resources?include_pending_checkin=false", "", kJSON, "",
       "teamsapi.listAllCheckedOutResourcesByUser"},
      {"checked out, every key",
       [&] {
         return Of(api.TeamsAPI.ListAllCheckedOutResourcesByUser(bg, "t")
                       .ResourceType("secret")
                       .IncludePendingCheckin(true)
                       .Count(0)
                       .Descending(true)
                       .Offset("o1")
                       .Prev(false)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/checked_out_resources?count=0&descending=true&include_pending_checkin=true&"
       "offset=o1&prev=false&resource_type=secret",
       "", kJSON, "", "teamsapi.listAllCheckedOutResourcesByUser"},
      {"check in, body",
       [&] {
         return Of(
             api.TeamsAPI.SelfCheckinResource(bg, "t").CheckinResourceRequest(checkin).Execute());
       },
       "POST", "/v1/teams/t/checkin_resource", kJSON, "",
       R"({"resource_id":"r1","resource_type":""})", "teamsapi.selfCheckinResource"},
      {"vault key set", [&] { return Of(api.TeamsAPI.GetVaultJWKS(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/vault/jwks.json", "", kJSON, "", "teamsapi.getVaultJWKS"},
      {"workload token",
       [&] {
         return Of(api.WorkloadsAPI.IssueHXVToken(bg, "t", "c/d").IssueRequest(jwt).Execute());
       },
       "POST", "/v1/teams/t/workloads/c%2Fd/issue_token", kJSON, kJSON,
       R"({"credential_type":"jwt","jwt":"ey.j"})", "workloadsapi.issueHXVToken"},
      {"workload token, only the credential type",
       [&] {
         return Of(api.WorkloadsAPI.IssueHXVToken(bg, "t", "c").IssueRequest(bare).Execute());
       },
       "POST", "/v1/teams/t/workloads/c/issue_token", kJSON, kJSON,
       R"({"credential_type":"api_key"})", "workloadsapi.issueHXVToken"},
      {"workload token, AWS proof with an empty field",
       [&] { return Of(api.WorkloadsAPI.IssueHXVToken(bg, "t", "c").IssueRequest(aws).Execute()); },
       "POST", "/v1/teams/t/workloads/c/issue_token", kJSON, kJSON,
       R"({"aws_signed_request":{"body":"Ym9keQ==","headers":"","method":"POST"},)"
       R"("credential_type":"aws_iam"})",
       "workloadsapi.issueHXVToken"},
  };
  std::vector<std::string> want_spans;
  for (const Case& c : cases) {
    Answer(200, c.name.starts_with("RDP") ? "[]" : "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    ExpectLast(c.name, c.method, c.target, c.content_type, c.accept, c.body);
    want_spans.push_back(c.span);
  }
  trace::SetTracerProvider(old);
  EXPECT_EQ(spans->names, want_spans);
}

TEST_F(AccessOpsTest, WorkloadTokenChecksNamesAndBodyBeforeSending) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Answer(200, R"({"token":"tok"})");
  std::string wide;  // 255 two-byte characters, 510 bytes
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  const std::string n255(255, 'a'), n256(256, 'a');
  IssueRequest body;
  body.SetCredentialType("api_key").SetApiKey("k");
  struct Case {
    std::string team, connection;
    bool with_body;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"", "", true, "teamName must have at least 1 elements"},
      {"", "c", true, "teamName must have at least 1 elements"},
      {n256, "", true, "teamName must have less than 255 elements"},
      {"t", "", true, "connectionName must have at least 1 elements"},
      {"t", n256, false, "connectionName must have less than 255 elements"},
      {"t", "c", false, "issueRequest is required and must be specified"},
      {n255, n255, true, ""},
      {wide, wide, true, ""},
  };
  for (const Case& c : cases) {
    const size_t before = targets_.size();
    auto b = client_->WorkloadsAPI.IssueHXVToken(ctx::Background(), c.team, c.connection);
    if (c.with_body) b = b.IssueRequest(body);
    auto r = b.Execute();
    if (c.want.empty()) {
      ASSERT_FALSE(r.Err) << r.Err.Message();
      EXPECT_EQ(r.Result.GetToken(), "tok");
      EXPECT_EQ(targets_.size(), before + 1);
    } else {
      ASSERT_TRUE(r.Err) << c.want;
      EXPECT_EQ(r.Err.Message(), c.want);
      EXPECT_EQ(r.Response, nullptr);
      EXPECT_EQ(targets_.size(), before) << c.want;
    }
  }
}

TEST_F(AccessOpsTest, FailedAnswersDecodeIntoTheListedRecordElseAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  IssueRequest body;
  body.SetCredentialType("jwt");
  auto rdp = [&] { return Of(api.RdpSigningAPI.GetRDPSigningCertificate(bg, "t").Execute()); };
  auto caps = [&] { return Of(api.ServerAgentAPI.ServerCapabilities(bg).Execute()); };
  auto resolve = [&] { return Of(api.ServersAPI.ResolveResource(bg).Execute()); };
  auto issue = [&] {
    return Of(api.WorkloadsAPI.IssueHXVToken(bg, "t", "c").IssueRequest(body).Execute());
  };
  auto access = [&] { return Of(api.TeamsAPI.AccessRequestCreate(bg, "t").Execute()); };

  enum Kind { kUnauthorized, kErrorResponse, kAPIError, kPlain };
  struct Case {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::string body, type;
    Kind kind;
    std::string text;  // the error's text, or its start when it ends in "..."
  };
  const std::string nd401 = "got http status code 401, providing non-default result";
  const std::vector<Case> cases = {
      {"RDP 401", rdp, 401, R"({"message":"who?","code":16})", "application/json", kUnauthorized,
       nd401},
      {"capabilities 401", caps, 401, R"({"message":"who?"})", "application/json", kUnauthorized,
       nd401},
      {"capabilities 401, not JSON", caps, 401, "<html>", "text/html", kPlain,
       "non-successful status code: 401: error unmarshalling response body into "
       "UnauthorizedAccessResponse: ..."},
      {"resolve 401", resolve, 401, R"({"message":"who?"})", "application/json", kAPIError, "who?"},
      {"capabilities 404", caps, 404, R"({"message":"gone"})", "application/json", kAPIError,
       "gone"},
      {"capabilities 404, empty", caps, 404, "", "", kPlain, "non-successful status code: 404"},
      {"access request 403", access, 403, R"({"message":"denied"})", "application/json", kAPIError,
       "denied"},
      {"resolve 500, not JSON", resolve, 500, "oops", "text/plain", kPlain,
       "non-successful status code: 500: error unmarshalling response body into APIError: ..."},
      {"token 400", issue, 400,
       R"({"code":3,"error":"bad","error_cause":[{"error":"e1","location":"jwt"},{"error":"e2"}]})",
       "application/json", kErrorResponse,
       "got http status code 400, providing non-default result"},
      {"token 404", issue, 404, R"({"code":5,"error":"no connection"})", "application/json",
       kErrorResponse, "got http status code 404, providing non-default result"},
      {"token 401", issue, 401, R"({"message":"who?"})", "application/json", kAPIError, "who?"},
      {"token 503, empty", issue, 503, "", "", kPlain, "non-successful status code: 503"},
      {"token 502, not JSON", issue, 502, "<h1>Bad gateway</h1>", "text/html", kPlain,
       "non-successful status code: 502: error unmarshalling response body into ErrorResponse: "
       "..."},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body, c.type);
    Sent s = c.run();
    ASSERT_TRUE(s.err) << c.name;
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(s.err.Message().starts_with(c.text.substr(0, c.text.size() - 3)))
          << c.name << ": " << s.err.Message();
      EXPECT_TRUE(errors::Is(s.err, ErrMalformedJSON())) << c.name;
    } else {
      EXPECT_EQ(s.err.Message(), c.text) << c.name;
    }
    // The answer comes back with every answered failure, its body readable.
    ASSERT_NE(s.response, nullptr) << c.name;
    EXPECT_EQ(s.response->StatusCode, c.status) << c.name;
    EXPECT_EQ(s.response->Body, c.body) << c.name;
    auto nd = errors::As<ErrNonDefaultResponse>(s.err);
    EXPECT_EQ(nd != nullptr, c.kind == kUnauthorized || c.kind == kErrorResponse) << c.name;
    EXPECT_EQ(errors::As<APIError>(s.err) != nullptr, c.kind == kAPIError) << c.name;
    if (c.kind == kUnauthorized) {
      ASSERT_TRUE(nd);
      EXPECT_EQ(nd->StatusCode, 401);
      const auto* rec = std::any_cast<UnauthorizedAccessResponse>(&nd->Result);
      ASSERT_NE(rec, nullptr) << c.name;
      EXPECT_EQ(rec->GetMessage(), "who?");
    }
    if (c.kind == kErrorResponse) {
      ASSERT_TRUE(nd);
      EXPECT_EQ(nd->StatusCode, c.status);
      const auto* rec = std::any_cast<ErrorResponse>(&nd->Result);
      ASSERT_NE(rec, nullptr) << c.name;
      if (c.status == 400) {
        EXPECT_EQ(rec->GetCode(), 3);
        EXPECT_EQ(rec->GetError(), "bad");
        ASSERT_EQ(rec->GetErrorCause().size(), 2u);
        EXPECT_EQ(rec->GetErrorCause()[0].GetLocation(), "jwt");
        EXPECT_EQ(rec->GetErrorCause()[1].GetError(), "e2");
      } else {
        EXPECT_FALSE(rec->HasErrorCause());
      }
    }
  }

  // The RDP certificate's list stays empty on failure.
  Answer(401, R"({"message":"who?"})");
  EXPECT_TRUE(api.RdpSigningAPI.GetRDPSigningCertificate(bg, "t").Execute().Result.empty());
}

TEST_F(AccessOpsTest, SuccessAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;

  // Check-in has no result: no content and a JSON body both succeed.
  for (auto [status, body] : {std::pair{204, ""}, std::pair{200, R"({"ok":true})"}}) {
    Answer(status, body);
    auto r = api.TeamsAPI.SelfCheckinResource(bg, "t").Execute();
    EXPECT_FALSE(r.Err) << status << ": " << r.Err.Message();
    ASSERT_NE(r.Response, nullptr);
    EXPECT_EQ(r.Response->StatusCode, status);
  }

  Answer(200, R"([{"certificate":"MIIB","thumbprints":[{"algorithm":"SHA1","thumbprint":"aa"}]},)"
              R"({"certificate":"MIIC","thumbprints":[]}])");
  auto certs = api.RdpSigningAPI.GetRDPSigningCertificate(bg, "t").Execute();
  ASSERT_FALSE(certs.Err) << certs.Err.Message();
  ASSERT_EQ(certs.Result.size(), 2u);
  EXPECT_EQ(certs.Result[0].GetThumbprints()[0].GetAlgorithm(), "SHA1");
  EXPECT_EQ(certs.Result[1].GetCertificate(), "MIIC");

  Answer(200, "{}");
  auto jwks = api.TeamsAPI.GetVaultJWKS(bg, "t").Execute();
  ASSERT_FALSE(jwks.Err);
  EXPECT_FALSE(jwks.Result.HasKeys());

  Answer(200, R"({"list":[{"id":"s1"}]})");
  auto page = api.TeamsAPI.ListServers(bg, "t").Execute();
  ASSERT_FALSE(page.Err);
  ASSERT_EQ(page.Result.GetList().size(), 1u);
  EXPECT_EQ(page.Result.GetList()[0].GetId(), "s1");

  // A success body that does not decode fails with no answer and, as the
  // listing's template says, an empty result.
  Answer(200, R"({"list":[{"id":"s1"},{"id":2}]})");
  auto bad = api.TeamsAPI.ListServers(bg, "t").Execute();
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(errors::Is(bad.Err, ErrWrongType())) << bad.Err.Message();
  EXPECT_EQ(bad.Response, nullptr);
  EXPECT_TRUE(bad.Result.GetList().empty());
}

}  // namespace
}  // namespace apiclient
