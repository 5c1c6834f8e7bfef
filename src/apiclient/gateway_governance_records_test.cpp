// Records of gateways, setup tokens, orchestrators and governance: the
// setup token's details chosen by "Type" (capital, exact) whose only variant
// writes no such key, status reports and counts, and the governance records
// in lower camel case with their one-ofs chosen by "containerType" and
// "resourceType", each variant keeping the text that selected it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/gateway_agents.h"
#include "apiclient/gen/governance.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::kNoDataWritten;
using testutil::ReadWriteRead;
using testutil::Written;

constexpr const char* kLookup = "failed to unmarshal JSON into map for the discriminator lookup";

TEST(GatewayGovernanceRecords, FreshRecordsWriteTheirRequiredKeysInByteOrder) {
  const struct {
    std::string written, want;
  } cases[] = {
      {Written(GatewayStatusReport{}),
       R"({"active_connections":0,"total_storage_bytes":0,"used_storage_bytes":0})"},
      {Written(GatewayStatusReport{}.SetStatusNil()),
       R"({"active_connections":0,"status":null,"total_storage_bytes":0,"used_storage_bytes":0})"},
      {Written(InfrastructureOrchestrator{}), R"({"id":"","name":""})"},
      {Written(InfrastructureOrchestratorReference{}), R"({"id":"","name":"","type":""})"},
      {Written(InfrastructureOrchestratorWithCounts{}), R"({"id":"","name":""})"},
      {Written(InfrastructureOrchestratorWithCounts{}.SetGatewayCount(0)),
       R"({"gateway_count":0,"id":"","name":""})"},
      {Written(OrchestratorConfigRequest{}), R"({"orchestrator_version":""})"},
      {Written(OrchestratorConfigRequest{}.SetCapabilities(std::map<std::string, std::string>{{"b", "2"}})),
       R"({"capabilities":{"b":"2"},"orchestrator_version":""})"},
      {Written(OrchestratorConfigResponse{}),
       R"({"external_id":"","jwt":"","orchestrator_url":"","tenant_id":""})"},
      {Written(GatewaySetupToken{}), kNoDataWritten},
      {Written(GovernanceServiceAccount{}),
       R"({"accountType":"","details":{"vemoUserId":""},"name":"","resourceType":""})"},
      {Written(GovernanceCampaignResults{}),
       R"({"accountType":"","details":{"vemoUserId":""},"name":"","principals":null,"resourceType":""})"},
      {Written(GovernancePolicyPrincipal{}), R"({"principalType":""})"},
      {Written(ServiceAccountDetailsVemoUserAccountSub{}.SetCredentials({})),
       R"({"credentials":{},"vemoUserId":""})"},
      {Written(GovernanceSaasAppInstance{}), R"({"containerType":""})"},
      {Written(GovernanceUser{}), R"({"resourceType":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
}

TEST(GatewayGovernanceRecords, SetupTokenDetailsAreChosenByTheirCapitalTypeKey) {
  const char* const names[] = {"GatewayAgent"};
  const struct {
    Golden g;
    const char* held;
  } cases[] = {
      {{R"({"Type":"gateway-agent","labels":{"a":"b"}})", "", R"({"labels":{"a":"b"}})"},
       "GatewayAgent"},
      {{R"({"type":"gateway-agent"})", "", R"({"type":"gateway-agent"})"}, "Unknown"},
      {{R"({"Type":"gateway"})", "", R"({"Type":"gateway"})"}, "Unknown"},
      {{R"({"Type":"GatewayAgent"})", "", R"({"Type":"GatewayAgent"})"}, "Unknown"},
      {{R"({"Type":1})", "", R"({"Type":1})"}, "Unknown"},
      {{R"("x")", kLookup, kNoDataWritten}, ""},
      {{"[]", kLookup, kNoDataWritten}, ""},
      {{"null", "", kNoDataWritten}, ""},
      {{R"({"Type":"gateway-agent","labels":[]})",
        "failed to unmarshal GatewaySetupTokenDetails as GatewayAgent: *", kNoDataWritten},
       ""},
  };
  for (const auto& c : cases) {
    auto v = CheckGolden<GatewaySetupTokenDetails>(c.g);
    EXPECT_EQ(testutil::Held(v, names), c.held) << c.g.input;
  }
  auto agent = CheckGolden<GatewaySetupTokenDetails>(cases[0].g);
  EXPECT_EQ(agent.GatewayAgent->GetLabels().at("a"), "b");

  // A written token reads back into Unknown and writes the same text again.
  const std::string text =
      R"({"created_at":"2024-01-01T00:00:00Z","description":null,)"
      R"("details":{"infrastructure_orchestrator":{"id":"o1"},"labels":{}},"id":"t1",)"
      R"("name":"n","registration_type":"gateway-agent","token":"s3cret"})";
  GatewaySetupToken token;
  ASSERT_TRUE(Unmarshal(R"({"id":"t1","name":"n","description":null,)"
                        R"("details":{"Type":"gateway-agent","labels":{},"infrastructure_orchestrator":{"id":"o1"}},)"
                        R"("registration_type":"gateway-agent","created_at":"2024-01-01T00:00:00Z","token":"s3cret"})",
                        token));
  ASSERT_TRUE(token.GetDetails().GatewayAgent.has_value());
  EXPECT_TRUE(token.GetRegistrationType().IsValid());
  EXPECT_TRUE(token.HasDescription());
  EXPECT_EQ(Written(token), text);
  auto again = ReadWriteRead<GatewaySetupToken>(text);
  EXPECT_FALSE(again.GetDetails().GatewayAgent.has_value());
  EXPECT_TRUE(again.GetDetails().Unknown.has_value());
  // Details that hold nothing: the token cannot be written.
  for (const char* t : {R"({"id":"t"})", R"({"id":"t","details":null})"}) {
    GatewaySetupToken empty;
    ASSERT_TRUE(Unmarshal(t, empty)) << t;
    EXPECT_EQ(Written(empty), kNoDataWritten) << t;
  }
  auto other = CheckGolden<InfrastructureOrchestratorReference>(
      {R"({"id":"r","name":"n","type":"vault"})", "", R"({"id":"r","name":"n","type":"vault"})"});
  EXPECT_FALSE(other.GetType().IsValid());
}

TEST(GatewayGovernanceRecords, GovernanceOneOfsKeepTheTextThatSelectedThem) {
  const char* const container_names[] = {"GovernanceSaasAppInstance"};
  const struct {
    Golden g;
    const char* held;
  } containers[] = {
      {{R"({"containerType":"saas_app_instance","id":"i"})", "",
        R"({"containerType":"saas_app_instance","id":"i"})"},
       "GovernanceSaasAppInstance"},
      {{R"({"containerType":"GovernanceSaasAppInstance"})", "",
        R"({"containerType":"GovernanceSaasAppInstance"})"},
       "GovernanceSaasAppInstance"},
      {{R"({"containerType":"group","id":"g","n":[1]})", "",
        R"({"containerType":"group","id":"g","n":[1]})"},
       "Unknown"},
      {{R"({"containerType":"saas_app_instance","id":5})",
        "failed to unmarshal GovernanceContainer as GovernanceSaasAppInstance: *", kNoDataWritten},
       ""},
  };
  for (const auto& c : containers) {
    EXPECT_EQ(testutil::Held(CheckGolden<GovernanceContainer>(c.g), container_names), c.held)
        << c.g.input;
  }
  const char* const resource_names[] = {"GovernanceServiceAccount", "GovernanceUser"};
  const struct {
    Golden g;
    const char* held;
  } resources[] = {
      {{R"({"resourceType":"user","email":null})", "", R"({"email":null,"resourceType":"user"})"},
       "GovernanceUser"},
      {{R"({"resourceType":"GovernanceUser","id":"u"})", "",
        R"({"id":"u","resourceType":"GovernanceUser"})"},
       "GovernanceUser"},
      {{R"({"resourceType":"service_account","name":"s","statusDetail":"NEW","accountType":"ROBOT"})",
        "",
        R"({"accountType":"ROBOT","details":{"vemoUserId":""},"name":"s","resourceType":"service_account","statusDetail":"NEW"})"},
       "GovernanceServiceAccount"},
      {{R"({"resourceType":"GovernanceServiceAccount"})", "",
        R"({"accountType":"","details":{"vemoUserId":""},"name":"","resourceType":"GovernanceServiceAccount"})"},
       "GovernanceServiceAccount"},
      {{R"({"ResourceType":"user"})", "", R"({"ResourceType":"user"})"}, "Unknown"},
      {{R"({"resourceType":7})", "", R"({"resourceType":7})"}, "Unknown"},
      {{R"({"id":"x"})", "", R"({"id":"x"})"}, "Unknown"},
      {{R"({"resourceType":"user","email":1})",
        "failed to unmarshal GovernanceResource as GovernanceUser: *", kNoDataWritten},
       ""},
      {{R"({"resourceType":"service_account","ownerUserIds":"u"})",
        "failed to unmarshal GovernanceResource as GovernanceServiceAccount: *", kNoDataWritten},
       ""},
  };
  for (const auto& c : resources) {
    EXPECT_EQ(testutil::Held(CheckGolden<GovernanceResource>(c.g), resource_names), c.held)
        << c.g.input;
  }
  // A user filled by setters without its type reads back as Unknown.
  GovernanceResource r;
  r.GovernanceUser = GovernanceUser{}.SetId("u");
  EXPECT_EQ(Written(r), R"({"id":"u","resourceType":""})");
  GovernanceResource back;
  ASSERT_TRUE(Unmarshal(Written(r), back));
  EXPECT_EQ(testutil::Held(back, resource_names), "Unknown");
}

TEST(GatewayGovernanceRecords, AnswerListsReadEachElementOnItsOwn) {
  std::vector<GovernanceResource> list;
  ASSERT_TRUE(Unmarshal("[]", list));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(Unmarshal(R"([{"resourceType":"user"},null,{"resourceType":"group"}])", list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].GovernanceUser.has_value());
  EXPECT_FALSE(list[1].GovernanceUser || list[1].GovernanceServiceAccount || list[1].Unknown);
  EXPECT_TRUE(list[2].Unknown.has_value());
  EXPECT_EQ(Written(list), kNoDataWritten);
  for (const char* bad : {R"([{"resourceType":"user"},"x"])", "[1]", "[[]]", "[true]"}) {
    std::vector<GovernanceContainer> containers;
    auto st = Unmarshal(bad, containers);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), kLookup) << bad;
  }
  auto results = ReadWriteRead<GovernanceCampaignResults>(
      R"({"id":"s1","status":"SOMETHING","statusDetail":"ROTATED","name":"svc","description":"d",)"
      R"("accountType":"VEMO_USER_ACCOUNT","ownerUserIds":["u1"],"ownerGroupIds":[],)"
      R"("created":"2024-01-01T00:00:00Z","lastUpdated":"2024-06-01T00:00:00.5-07:00",)"
      R"("details":{"vemoUserId":"v","email":"e@x","credentials":{"username":"svc"}},)"
      R"("resourceType":"service_account","principals":[{"id":"p","name":"n","principalType":"any"}]})");
  EXPECT_FALSE(results.GetStatus().IsValid());
  EXPECT_TRUE(results.GetStatusDetail().IsValid());
  EXPECT_EQ(results.GetDetails().GetCredentials().GetUsername(), "svc");
}

TEST(GatewayGovernanceRecords, StatusReportsAndCountsReadExactly) {
  auto report = ReadWriteRead<GatewayStatusReport>(
      R"({"active_connections":2147483647,"gateway_id":"g","status":null,)"
      R"("total_storage_bytes":9223372036854775807,"used_storage_bytes":9007199254740993})");
  EXPECT_EQ(report.GetUsedStorageBytes(), 9007199254740993);
  EXPECT_TRUE(report.HasStatus());
  for (const char* bad : {R"({"active_connections":2147483648})", R"({"used_storage_bytes":1e3})",
                          R"({"total_storage_bytes":"1"})"}) {
    GatewayStatusReport r;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, r).error(), ErrWrongType())) << bad;
  }
  auto config = CheckGolden<OrchestratorConfigResponse>(
      {R"({"tenant_id":"t","external_id":"e","orchestrator_url":"https://o"})", "",
       R"({"external_id":"e","jwt":"","orchestrator_url":"https://o","tenant_id":"t"})"});
  EXPECT_EQ(config.GetJwt(), "");
  testutil::CheckOptionalListPages<ListGatewaySetupTokensResponse, ListGatewaysResponse,
                                   ListInfrastructureOrchestratorReferencesResponse,
                                   ListInfrastructureOrchestratorsResponse>();
}

}  // namespace
}  // namespace apiclient
