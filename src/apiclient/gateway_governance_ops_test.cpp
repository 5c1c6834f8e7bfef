// Gateways and setup tokens, infrastructure orchestrators and governance
// against a loopback HTTPS server standing in for the service: what each
// operation sends on its real path, the bodies that must be set, the
// orchestrators' own refusal records, answers without a record, bare
// arrays of one-of records, and credentials kept out of debug dumps.
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/gateways_api.h"
#include "apiclient/gen/governance_api.h"
#include "apiclient/gen/infrastructure_orchestrators_api.h"
#include "apiclient/utils/utils.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

class GatewayGovernanceOpsTest : public testsupport::RecordingServerTest {};

GatewaySetupToken AgentToken() {
  GatewaySetupToken t;
  t.SetId("t1").SetRegistrationType(GatewaySetupTokenRegistrationType("gateway-agent"));
  t.Details.GatewayAgent = GatewayAgent{}.SetLabels({{"env", "prod"}});
  return t;
}

TEST_F(GatewayGovernanceOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& gw = client_->GatewaysAPI;
  auto& io = client_->InfrastructureOrchestratorsAPI;
  auto& gov = client_->GovernanceAPI;
  const std::vector<testsupport::SentCase> cases = {
      {"create token",
       [&] {
         return Of(gw.CreateGatewaySetupToken(bg, "t").GatewaySetupToken(AgentToken()).Execute());
       },
       "POST", "/v1/teams/t/gateway_setup_tokens", kJSON, kJSON,
       R"({"details":{"labels":{"env":"prod"}},"id":"t1","registration_type":"gateway-agent"})",
       "gatewaysapi.createGatewaySetupToken"},
      {"delete gateway, neither header",
       [&] { return Of(gw.DeleteGatewayInstance(bg, "t", "g/1").Execute()); }, "DELETE",
       "/v1/teams/t/gateways/g%2F1", "", "", "", "gatewaysapi.deleteGatewayInstance"},
      {"delete token, neither header",
       [&] { return Of(gw.DeleteGatewaySetupToken(bg, "t", "").Execute()); }, "DELETE",
       "/v1/teams/t/gateway_setup_tokens/", "", "", "", "gatewaysapi.deleteGatewaySetupToken"},
      {"fetch token", [&] { return Of(gw.FetchGatewaySetupToken(bg, "t", "k").Execute()); }, "GET",
       "/v1/teams/t/gateway_setup_tokens/k", "", kJSON, "", "gatewaysapi.fetchGatewaySetupToken"},
      {"fetch token as agent token",
       [&] { return Of(gw.FetchGatewaySetupTokenAsAgentToken(bg, "t", "k").Execute()); }, "GET",
       "/v1/teams/t/gateway_setup_tokens/k/token", "", kJSON, "",
       "gatewaysapi.fetchGatewaySetupTokenAsAgentToken"},
      {"get gateway", [&] { return Of(gw.GetGatewayInstance(bg, "t", "g").Execute()); }, "GET",
       "/v1/teams/t/gateways/g", "", kJSON, "", "gatewaysapi.getGatewayInstance"},
      {"status report", [&] { return Of(gw.GetGatewayStatusReport(bg, "t", "g").Execute()); },
       "GET", "/v1/teams/t/gateways/g/status", "", kJSON, "", "gatewaysapi.getGatewayStatusReport"},
      {"list tokens, zero values",
       [&] {
         return Of(gw.ListGatewaySetupTokens(bg, "t")
                       .Count(0)
                       .Descending(false)
                       .Offset("")
                       .Prev(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/gateway_setup_tokens?count=0&descending=false&offset=&prev=false", "",
       kJSON, "", "gatewaysapi.listGatewaySetupTokens"},
      {"list gateways, nothing set", [&] { return Of(gw.ListGateways(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/gateways", "", kJSON, "", "gatewaysapi.listGateways"},
      {"list gateways",
       [&] { return Of(gw.ListGateways(bg, "t").Contains("eu").Count(5).Execute()); }, "GET",
       "/v1/teams/t/gateways?contains=eu&count=5", "", kJSON, "", "gatewaysapi.listGateways"},
      // No Accept: the core never copies Content-Type into it.
      {"update gateway, labels null never written",
       [&] {
         GatewayAgent a;
         EXPECT_TRUE(Unmarshal(R"({"labels":null,"infrastructure_orchestrator":null})", a));
         return Of(gw.UpdateGatewayInstance(bg, "t", "g").GatewayAgent(a).Execute());
       },
       "PUT", "/v1/teams/t/gateways/g", kJSON, kJSON, R"({"infrastructure_orchestrator":null})",
       "gatewaysapi.updateGatewayInstance"},
      {"orchestrator, counts kept out",
       [&] {
         return Of(io.GetInfrastructureOrchestrator(bg, "t", "o/1").IncludeCounts(false).Execute());
       },
       "GET", "/v1/teams/t/infrastructure-orchestrators/o%2F1?include_counts=false", "", kJSON, "",
       "infrastructureorchestratorsapi.getInfrastructureOrchestrator"},
      {"orchestrator config, no team in the path",
       [&] {
         return Of(io.GetOrchestratorConfig(bg)
                       .OrchestratorConfigRequest(OrchestratorConfigRequest{}.SetOrchestratorVersion("1.2"))
                       .Execute());
       },
       "POST", "/v1/gateways/orchestrator-config", kJSON, kJSON,
       R"({"orchestrator_version":"1.2"})", "infrastructureorchestratorsapi.getOrchestratorConfig"},
      {"orchestrator gateways",
       [&] {
         return Of(io.ListInfrastructureOrchestratorGateways(bg, "t", "o").Count(-1).Prev(true).Offset("x").Descending(false).Execute());
       },
       "GET",
       "/v1/teams/t/infrastructure-orchestrators/o/references/"
       "gateways?count=-1&descending=false&offset=x&prev=true",
       "", kJSON, "", "infrastructureorchestratorsapi.listInfrastructureOrchestratorGateways"},
      {"orchestrator integrations",
       [&] { return Of(io.ListInfrastructureOrchestratorIntegrations(bg, "t", "o").Execute()); },
       "GET", "/v1/teams/t/infrastructure-orchestrators/o/references/integrations", "", kJSON, "",
       "infrastructureorchestratorsapi.listInfrastructureOrchestratorIntegrations"},
      {"orchestrators",
       [&] {
         return Of(
             io.ListInfrastructureOrchestrators(bg, "t").HasGateway(false).Contains("").Execute());
       },
       "GET", "/v1/teams/t/infrastructure-orchestrators?contains=&has_gateway=false", "", kJSON, "",
       "infrastructureorchestratorsapi.listInfrastructureOrchestrators"},
      // A POST without a body: no Content-Type.
      {"campaign results",
       [&] {
         return Of(gov.ComputeGovernanceCampaignResults(bg, GovernanceResourceType("service_account"), "r/1").Execute());
       },
       "POST", "/v1/governance/campaign/service_account/r%2F1", "", kJSON, "",
       "governanceapi.computeGovernanceCampaignResults"},
      {"campaign results, negative limit",
       [&] {
         return Of(gov.ComputeGovernanceCampaignResults(bg, GovernanceResourceType("user"), "r")
                       .After("")
                       .Limit(-3)
                       .Execute());
       },
       "POST", "/v1/governance/campaign/user/r?after=&limit=-3", "", kJSON, "",
       "governanceapi.computeGovernanceCampaignResults"},
  };
  std::vector<std::string> want = ExpectEachSends(cases);
  // The governance lists read a bare array; path kinds go out unchecked.
  const std::vector<testsupport::SentCase> lists = {
      {"containers of an unlisted kind",
       [&] { return Of(gov.ListGovernanceContainers(bg, GovernanceContainerType("cluster")).Q("").Execute()); },
       "GET", "/v1/governance/containers/cluster?q=", "", kJSON, "",
       "governanceapi.listGovernanceContainers"},
      {"resources",
       [&] {
         return Of(gov.ListGovernanceResources(bg, GovernanceContainerType("group"), "c/1",
                                               GovernanceResourceType("user"))
                       .Limit(0)
                       .Execute());
       },
       "GET", "/v1/governance/containers/group/c%2F1/resources/user?limit=0", "", kJSON, "",
       "governanceapi.listGovernanceResources"},
  };
  for (const auto& c : lists) {
    Answer(200, "[]");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ExpectLast(c.name, c.method, c.target, c.content_type, c.accept, c.body);
    want.push_back(c.span);
  }
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(GatewayGovernanceOpsTest, MissingOrUnwritableBodiesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  const struct {
    Sent sent;
    const char* error;
  } cases[] = {
      {Of(client_->GatewaysAPI.CreateGatewaySetupToken(bg, "t").Execute()),
       "gatewaySetupToken is required and must be specified"},
      {Of(client_->GatewaysAPI.UpdateGatewayInstance(bg, "t", "g").Execute()),
       "gatewayAgent is required and must be specified"},
      {Of(client_->InfrastructureOrchestratorsAPI.GetOrchestratorConfig(bg).Execute()),
       "orchestratorConfigRequest is required and must be specified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent.err.Message(), c.error);
    EXPECT_EQ(c.sent.response, nullptr);
  }
  // A token whose details hold nothing cannot be written.
  auto empty = client_->GatewaysAPI.CreateGatewaySetupToken(bg, "t").GatewaySetupToken({}).Execute();
  EXPECT_EQ(empty.Err.Message(),
            "error executing the API request: no data present in any oneOf schemas or Unknown; "
            "this should be unreachable");
  EXPECT_EQ(empty.Response, nullptr);
  EXPECT_TRUE(targets_.empty());
}

TEST_F(GatewayGovernanceOpsTest, OnlyTheOrchestratorsListTheirRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& gw = client_->GatewaysAPI;
  auto& io = client_->InfrastructureOrchestratorsAPI;
  auto& gov = client_->GovernanceAPI;
  const int unauthorized = 401, not_found = 404;
  const GovernanceContainerType app("saas_app_instance");
  const GovernanceResourceType user("user");
  const std::vector<testsupport::ListedOp> ops = {
      {"CreateGatewaySetupToken",
       [&] { return Of(gw.CreateGatewaySetupToken(bg, "t").GatewaySetupToken(AgentToken()).Execute()); }, {}},
      {"DeleteGatewayInstance", [&] { return Of(gw.DeleteGatewayInstance(bg, "t", "g").Execute()); }, {}},
      {"DeleteGatewaySetupToken", [&] { return Of(gw.DeleteGatewaySetupToken(bg, "t", "k").Execute()); }, {}},
      {"FetchGatewaySetupToken", [&] { return Of(gw.FetchGatewaySetupToken(bg, "t", "k").Execute()); }, {}},
      {"FetchGatewaySetupTokenAsAgentToken",
       [&] { return Of(gw.FetchGatewaySetupTokenAsAgentToken(bg, "t", "k").Execute()); }, {}},
      {"GetGatewayInstance", [&] { return Of(gw.GetGatewayInstance(bg, "t", "g").Execute()); }, {}},
      {"GetGatewayStatusReport", [&] { return Of(gw.GetGatewayStatusReport(bg, "t", "g").Execute()); }, {}},
      {"ListGatewaySetupTokens", [&] { return Of(gw.ListGatewaySetupTokens(bg, "t").Execute()); }, {}},
      {"ListGateways", [&] { return Of(gw.ListGateways(bg, "t").Execute()); }, {}},
      {"UpdateGatewayInstance", [&] { return Of(gw.UpdateGatewayInstance(bg, "t", "g").GatewayAgent({}).Execute()); }, {}},
      {"GetInfrastructureOrchestrator",
       [&] { return Of(io.GetInfrastructureOrchestrator(bg, "t", "o").Execute()); }, {unauthorized, not_found}},
      {"GetOrchestratorConfig",
       [&] { return Of(io.GetOrchestratorConfig(bg).OrchestratorConfigRequest({}).Execute()); }, {unauthorized}},
      {"ListInfrastructureOrchestratorGateways",
       [&] { return Of(io.ListInfrastructureOrchestratorGateways(bg, "t", "o").Execute()); },
       {unauthorized, not_found}},
      {"ListInfrastructureOrchestratorIntegrations",
       [&] { return Of(io.ListInfrastructureOrchestratorIntegrations(bg, "t", "o").Execute()); },
       {unauthorized, not_found}},
      {"ListInfrastructureOrchestrators",
       [&] { return Of(io.ListInfrastructureOrchestrators(bg, "t").Execute()); }, {unauthorized}},
      {"ComputeGovernanceCampaignResults",
       [&] { return Of(gov.ComputeGovernanceCampaignResults(bg, user, "r").Execute()); }, {}},
      {"ListGovernanceContainers", [&] { return Of(gov.ListGovernanceContainers(bg, app).Execute()); }, {}},
      {"ListGovernanceResources",
       [&] { return Of(gov.ListGovernanceResources(bg, app, "c", user).Execute()); }, {}},
  };
  ExpectListedStatuses(ops);
  Answer(401, "", "");
  auto empty = io.GetInfrastructureOrchestrator(bg, "t", "o").Execute();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 401");
  EXPECT_NE(empty.Response, nullptr);
  Answer(404, R"({"message":"gone"})");
  auto gone = gov.ListGovernanceResources(bg, app, "c", user).Execute();
  EXPECT_EQ(gone.Err.Message(), "gone");
  EXPECT_TRUE(gone.Result.empty());
}

TEST_F(GatewayGovernanceOpsTest, AnswersWithoutARecordAndArraysOfOneOfs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& gw = client_->GatewaysAPI;
  auto& gov = client_->GovernanceAPI;
  Answer(204, "", "");
  for (const Sent& s : {Of(gw.DeleteGatewayInstance(bg, "t", "g").Execute()),
                        Of(gw.DeleteGatewaySetupToken(bg, "t", "k").Execute()),
                        Of(gw.UpdateGatewayInstance(bg, "t", "g").GatewayAgent({}).Execute())}) {
    EXPECT_FALSE(s.err) << s.err.Message();
    ASSERT_NE(s.response, nullptr);
    EXPECT_EQ(s.response->StatusCode, 204);
  }
  Answer(200, "", "");
  auto deleted = gw.DeleteGatewaySetupToken(bg, "t", "k").Execute();
  EXPECT_NE(deleted.Err.Message().find("error unmarshalling the raw HTTP response body"),
            std::string::npos);

  const GovernanceContainerType app("saas_app_instance");
  const GovernanceResourceType user("user");
  Answer(200, R"([{"resourceType":"user","id":"u"},{"resourceType":"GovernanceUser"},null,)"
              R"({"resourceType":"service_account","name":"s"}])");
  auto resources = gov.ListGovernanceResources(bg, app, "c", user).Execute();
  ASSERT_FALSE(resources.Err) << resources.Err.Message();
  ASSERT_EQ(resources.Result.size(), 4u);
  EXPECT_EQ(resources.Result[0].GovernanceUser->GetResourceType(), "user");
  EXPECT_EQ(resources.Result[1].GovernanceUser->GetResourceType(), "GovernanceUser");
  EXPECT_FALSE(resources.Result[2].GovernanceUser.has_value());
  EXPECT_EQ(resources.Result[3].GovernanceServiceAccount->GetName(), "s");
  // One element that is not an object fails the whole call.
  Answer(200, R"([{"containerType":"group"},"x"])");
  auto bad = gov.ListGovernanceContainers(bg, app).Execute();
  EXPECT_EQ(bad.Err.Message(),
            "error unmarshalling the raw HTTP response body: failed to unmarshal JSON into map "
            "for the discriminator lookup");

  // The setup token and the orchestrator's JWT stay out of debug dumps.
  Answer(200, R"({"tenant_id":"t","external_id":"e","jwt":"eyJ.secret.sig","orchestrator_url":"u"})");
  auto config = client_->InfrastructureOrchestratorsAPI.GetOrchestratorConfig(bg)
                    .OrchestratorConfigRequest({})
                    .Execute();
  ASSERT_FALSE(config.Err) << config.Err.Message();
  EXPECT_EQ(config.Result.GetJwt(), "eyJ.secret.sig");
  const std::string dump = utils::MaskSecrets(config.Response->Body);
  EXPECT_EQ(dump.find("eyJ.secret.sig"), std::string::npos) << dump;
  EXPECT_EQ(utils::MaskSecrets(R"({"id":"t1","token":"gw-setup-secret"})"),
            R"({"id":"t1","token":"OMITTED"})");
}

}  // namespace
}  // namespace apiclient
