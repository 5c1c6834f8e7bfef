// Records of the team administration search, enrolled clients, MFA approval
// state, assignments with their resource selectors, the attribute value
// one-of and the gateway agent: what a fresh record writes, the three states
// of nullable fields, required nested records always written, enumerations
// that keep any text, the trial table of the attribute value and the labels
// map that is never written as null.
#include <utility>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/assignments.h"
#include "apiclient/gen/attributes.h"
#include "apiclient/gen/gateway_agents.h"
#include "apiclient/gen/team_admin.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::ReadWriteRead;
using testutil::Written;

template <class T>
constexpr bool kCanNullLabels = requires(T r) {
  r.SetLabelsNil();
}
|| requires(T r) { r.UnsetLabels(); };

TEST(TeamAdminRecords, FreshRecordsWriteTheirRequiredKeysInByteOrder) {
  const struct {
    std::string written, want;
  } cases[] = {
      {Written(AdminSearchPayload{}), R"({"resource_group_id":"","resource_group_name":""})"},
      {Written(AdminSearchResult{}),
       R"({"id":"","name":"","payload":{"resource_group_id":"","resource_group_name":""}})"},
      {Written(AdminSearchGroup{}), R"({"resource_type":"","results":null})"},
      {Written(AdminSearchResponse{}), R"({"groups":null})"},
      {Written(Client{}),
       std::string(R"({"deleted_at":")") + testutil::kZeroTime +
           R"(","description":"","encrypted":false,"hostname":"","id":"","os":"","state":null,"user_name":null})"},
      {Written(ClientUpdateRequest{}), "{}"},
      {Written(ListClientsResponse{}), "{}"},
      {Written(MFAApprovalState{}), "{}"},
      {Written(MFAApprovalState{}.SetState("")), R"({"state":""})"},
      {Written(AdAccountResourceSelector{}), R"({"account_sid":"","domain":""})"},
      {Written(AdAccountResourceSelector{}.SetMissing(false)),
       R"({"account_sid":"","domain":"","missing":false})"},
      {Written(SecretOrFolderResourceSelector{}), R"({"id":"","type":""})"},
      {Written(SaasAppAccountResourceSelector{}),
       R"({"privileged_resource_id":"","saas_app_instance_id":""})"},
      {Written(VaultedServerAccountResourceSelector{}), R"({"server":{"id":""},"username":""})"},
      {Written(IndividualServerAccountResourceSelector{}), R"({"server":{"id":""}})"},
      {Written(Assignment{}), R"({"name":""})"},
      {Written(AssignmentDetail{}), R"({"name":""})"},
      {Written(AssignmentDetail{}.SetResourceAssignments({}).SetRelationshipAssignments({})),
       R"({"name":"","relationship_assignments":[],"resource_assignments":{}})"},
      {Written(AssignmentResourceAssignments{}), "{}"},
      {Written(AssignmentRelationshipAssignment{}),
       R"({"principal":{"id":"","type":""},"relationship":{"id":"","type":""}})"},
      {Written(TypedNamedObject{}), R"({"id":"","type":""})"},
      {Written(ListAssignmentsResponse{}), "{}"},
      {Written(GatewayAgent{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
  // A required field reports present whenever the record exists.
  AdminSearchResult r;
  EXPECT_TRUE(r.GetPayloadOk().second);
  EXPECT_EQ(AdminSearchPayload{}.SetProjectId("").HasProjectId(), true);
  EXPECT_EQ(Written(AdminSearchPayload{}.SetProjectId("")),
            R"({"project_id":"","resource_group_id":"","resource_group_name":""})");
}

TEST(TeamAdminRecords, ClientNullableFieldsHaveThreeStates) {
  const std::string zero_client = std::string(R"({"deleted_at":")") + testutil::kZeroTime +
                                  R"(","description":"","encrypted":false,"hostname":"",)"
                                  R"("id":"","os":"","state":null,"user_name":null})";
  // Without "deleted_at", or null there: the zero time, never null.
  CheckGolden<Client>({"{}", "", zero_client.c_str()});
  auto null_state = CheckGolden<Client>(
      {R"({"deleted_at":null,"state":null})", "", zero_client.c_str()});
  EXPECT_EQ(std::as_const(null_state).GetStateOk(), (std::pair<const std::string*, bool>{nullptr, true}));
  Client absent;
  EXPECT_EQ(std::as_const(absent).GetStateOk(), (std::pair<const std::string*, bool>{nullptr, false}));
  auto full = ReadWriteRead<Client>(
      R"({"deleted_at":"2024-05-01T10:00:00.5+02:00","description":"d","encrypted":true,)"
      R"("hostname":"h","id":"c1","os":"macOS","state":"ACTIVE","user_name":"u"})");
  EXPECT_EQ(full.GetState(), "ACTIVE");
  EXPECT_EQ(*full.GetDeletedAt().FormatRFC3339(), "2024-05-01T10:00:00.5+02:00");

  ClientUpdateRequest update;
  EXPECT_EQ(Written(update.SetUserNameNil()), R"({"user_name":null})");
  EXPECT_TRUE(update.HasUserName());
  EXPECT_EQ(update.GetUserName(), "");
  EXPECT_EQ(Written(update.SetState("DISABLED").UnsetUserName()), R"({"state":"DISABLED"})");
  EXPECT_FALSE(update.HasUserName());
}

TEST(TeamAdminRecords, SearchAnswersKeepRequiredNestedRecordsAndLists) {
  const Golden cases[] = {
      {R"({"id":"r","name":"n"})", "",
       R"({"id":"r","name":"n","payload":{"resource_group_id":"","resource_group_name":""}})"},
      {R"({"id":"r","name":"n","payload":null})", "",
       R"({"id":"r","name":"n","payload":{"resource_group_id":"","resource_group_name":""}})"},
  };
  for (const Golden& g : cases) CheckGolden<AdminSearchResult>(g);
  const Golden responses[] = {
      {"{}", "", R"({"groups":null})"},
      {R"({"groups":null})", "", R"({"groups":null})"},
      {R"({"groups":[],"next_cursor":"c"})", "", R"({"groups":[],"next_cursor":"c"})"},
      {R"({"groups":{}})", "json: cannot unmarshal object into field AdminSearchResponse.groups*",
       R"({"groups":[]})"},
  };
  for (const Golden& g : responses) CheckGolden<AdminSearchResponse>(g);
  ReadWriteRead<AdminSearchResponse>(
      R"({"groups":[{"resource_type":"server","results":[{"id":"s1","name":"web",)"
      R"("description":"d","payload":{"resource_group_id":"g","resource_group_name":"G",)"
      R"("project_id":"p","project_name":"P"}}]}],"next_cursor":"n"})");
  testutil::CheckOptionalListPages<ListClientsResponse, ListAssignmentsResponse>();
}

TEST(TeamAdminRecords, SelectorsAndTypedObjectsKeepAnyTypeText) {
  auto folder =
      CheckGolden<SecretOrFolderResourceSelector>({R"({"id":"f","type":"folder","path":[]})", "",
                                                   R"({"id":"f","path":[],"type":"folder"})"});
  EXPECT_FALSE(folder.GetType().IsValid());
  EXPECT_TRUE(folder.HasPath());
  EXPECT_FALSE(CheckGolden<SecretOrFolderResourceSelector>(
                   {R"({"id":"f","type":"secret_folder"})", "", R"({"id":"f","type":"secret_folder"})"})
                   .HasPath());
  SecretOrFolderResourceSelectorType bogus;
  EXPECT_EQ(ErrorText(Unmarshal(R"("bogus")", bogus)), "");
  EXPECT_EQ(bogus.Value(), "bogus");
  EXPECT_FALSE(bogus.IsValid());
  EXPECT_NE(ErrorText(Unmarshal("5", bogus)), "");
  EXPECT_EQ(bogus.Value(), "bogus");
  EXPECT_EQ(AllowedSecretOrFolderResourceSelectorTypeEnumValues.size(), 2u);

  CheckGolden<VaultedServerAccountResourceSelector>(
      {R"({"server":null,"username":"root"})", "", R"({"server":{"id":""},"username":"root"})"});

  // TypedNamedObject always writes "type"; NamedObject only when present.
  CheckGolden<TypedNamedObject>({R"({"id":"u1"})", "", R"({"id":"u1","type":""})"});
  CheckGolden<NamedObject>({R"({"id":"u1"})", "", R"({"id":"u1"})"});
  auto server = CheckGolden<TypedNamedObject>(
      {R"({"id":"s","type":"server","name":"n"})", "", R"({"id":"s","name":"n","type":"server"})"});
  EXPECT_FALSE(server.GetType().IsValid());
  CheckGolden<TypedNamedObject>({R"({"id":"s","type":null})", "", R"({"id":"s","type":""})"});
  for (const char* bad : {R"({"type":5})", R"({"type":true})", R"({"type":[]})",
                          R"({"type":{}})"}) {
    AssignmentRelationshipAssignment pair;
    const std::string text = std::string(R"({"principal":)") + bad + "}";
    EXPECT_TRUE(errors::Is(Unmarshal(text, pair).error(), ErrWrongType())) << bad;
  }
  auto detail = ReadWriteRead<AssignmentDetail>(
      R"({"id":"a1","name":"n","description":"d","created_at":"2024-01-01T00:00:00Z",)"
      R"("updated_at":"2024-01-02T00:00:00Z","created_by":"x","updated_by":"y",)"
      R"("resource_assignments":{"ad_account_assignments":[{"domain":"d","account_sid":"S"}],)"
      R"("secret_or_folder_assignments":[{"id":"s","type":"secret","path":[{"id":"f","type":"secret_folder"}]}],)"
      R"("saas_app_account_assignments":[{"saas_app_instance_id":"i","privileged_resource_id":"p","missing":true}],)"
      R"("vaulted_server_account_assignments":[{"server":{"id":"s1","name":"web"},"username":"root"}],)"
      R"("individual_server_account_assignments":[{"server":{"id":"s2"}}]},)"
      R"("relationship_assignments":[{"relationship":{"id":"r","type":"relationship"},)"
      R"("principal":{"id":"g","type":"user_group","missing":false}}]})");
  EXPECT_EQ(detail.GetRelationshipAssignments()[0].GetPrincipal().GetType().Value(),
            "user_group");
}

TEST(TeamAdminRecords, AttributeValueIsToldApartByTrial) {
  constexpr const char* kNoMatch =
      "data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)";
  constexpr const char* kMany =
      "data matches more than one schema in oneOf(TeamUserAttributeAttributeValue)";
  const char* const names[] = {"Int32", "String"};
  const struct {
    Golden g;
    const char* held;
  } cases[] = {
      {{"42", "", "42"}, "Int32"},
      {{"-2147483648", "", "-2147483648"}, "Int32"},
      {{R"("42")", "", R"("42")"}, "String"},
      {{R"("")", "", R"("")"}, "String"},
      {{R"({"a":1})", "", R"({"a":1})"}, "Unknown"},
      // Integers in the kept object stay exact beyond 2^53.
      {{R"({"a":9007199254740993,"b":[1.5,"x"]})", "",
        R"({"a":9007199254740993,"b":[1.5,"x"]})"},
       "Unknown"},
      {{"{}", "", "{}"}, "Unknown"},
      {{"2147483648", kNoMatch, testutil::kNoDataWritten}, ""},
      {{"1.5", kNoMatch, testutil::kNoDataWritten}, ""},
      {{"[1]", kNoMatch, testutil::kNoDataWritten}, ""},
      {{"true", kNoMatch, testutil::kNoDataWritten}, ""},
      {{"null", kMany, testutil::kNoDataWritten}, ""},
      {{"{", kNoMatch, testutil::kNoDataWritten}, ""},
  };
  for (const auto& c : cases) {
    auto v = CheckGolden<TeamUserAttributeAttributeValue>(c.g);
    EXPECT_EQ(testutil::Held(v, names), c.held) << c.g.input;
  }
  // A record whose required one-of holds nothing cannot be written.
  EXPECT_EQ(Written(TeamUserAttributeAttributeValue{}), testutil::kNoDataWritten);
}

TEST(TeamAdminRecords, TimesOutsideFourDigitYearsFailWritingTheRecord) {
  Client c;
  c.SetDeletedAt(timestamp::Unix(253402300800, 0));  // 10000-01-01
  auto out = c.MarshalJSON();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("year outside of range [0,9999]"), std::string::npos)
      << out.error().Message();
  EXPECT_TRUE(c.ToMap());  // the map keeps what JSON cannot
  AssignmentDetail d;
  d.SetCreatedAt(timestamp::Unix(-62167219200 - 1, 0));  // the last second of year -1
  EXPECT_NE(Written(d).find("year outside of range [0,9999]"), std::string::npos);
  d.SetCreatedAt(timestamp::Unix(-62167219200, 0));  // year 0 is still written
  EXPECT_EQ(Written(d), R"({"created_at":"0000-01-01T00:00:00Z","name":""})");
}

TEST(TeamAdminRecords, GatewayLabelsAreNeverNullAndTheOrchestratorIsWrapped) {
  static_assert(!kCanNullLabels<GatewayAgent>);
  NullableGatewayAgentInfrastructureOrchestrator w;
  EXPECT_EQ(*w.MarshalJSON(), "null");
  EXPECT_FALSE(w.IsSet());
  EXPECT_EQ(ErrorText(w.UnmarshalJSON("null")), "");
  EXPECT_TRUE(w.IsSet());
  EXPECT_EQ(w.Get(), nullptr);
  EXPECT_EQ(ErrorText(w.UnmarshalJSON(R"({"id":"o1"})")), "");
  ASSERT_NE(w.Get(), nullptr);
  EXPECT_EQ(w.Get()->GetId(), "o1");
  EXPECT_FALSE(w.Get()->HasName());
  EXPECT_NE(ErrorText(w.UnmarshalJSON("5")), "");
  EXPECT_TRUE(w.IsSet());

  const Golden cases[] = {
      {R"({"labels":null})", "", "{}"},
      {R"({"labels":{}})", "", R"({"labels":{}})"},
      {R"({"labels":{"b":"2","a":"1"}})", "", R"({"labels":{"a":"1","b":"2"}})"},
      {R"({"infrastructure_orchestrator":null})", "", R"({"infrastructure_orchestrator":null})"},
      {R"({"infrastructure_orchestrator":{}})", "", R"({"infrastructure_orchestrator":{}})"},
      {R"({"labels":{"a":1}})", "json: cannot unmarshal number*", R"({"labels":{"a":""}})"},
  };
  for (const Golden& g : cases) {
    auto a = CheckGolden<GatewayAgent>(g);
    EXPECT_EQ(a.HasLabels(), std::string(g.written).starts_with(R"({"labels")")) << g.input;
  }
  auto null_orch = CheckGolden<GatewayAgent>(
      {R"({"infrastructure_orchestrator":null})", "", R"({"infrastructure_orchestrator":null})"});
  EXPECT_TRUE(null_orch.HasInfrastructureOrchestrator());
  EXPECT_EQ(Written(null_orch.GetInfrastructureOrchestrator()), "{}");
  GatewayAgent g;
  EXPECT_EQ(Written(g.SetInfrastructureOrchestratorNil()), R"({"infrastructure_orchestrator":null})");
  EXPECT_EQ(Written(g.SetLabels({}).UnsetInfrastructureOrchestrator()), R"({"labels":{}})");
  EXPECT_TRUE(g.HasLabels());
}

TEST(TeamAdminRecords, BadAnswersFailWithTheDecodersText) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"encrypted":"yes"})", "json: cannot unmarshal string into field Client.encrypted*"},
      {R"({"deleted_at":"yesterday"})", ""},
      {R"({"deleted_at":5})", "json: cannot unmarshal number*"},
      {R"({"state":7})", "json: cannot unmarshal number*"},
      {"[]", "json: cannot unmarshal array*"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    Client client;
    auto st = Unmarshal(c.input, client);
    ASSERT_FALSE(st.has_value()) << c.input;
    if (*c.error) testutil::ExpectMessage(st.error().Message(), c.error);
  }
  for (const char* bad : {R"({"list":[{"count":1}],"x":)", R"({"list":[{"name":1}]})"}) {
    ListAssignmentsResponse l;
    EXPECT_FALSE(Unmarshal(bad, l).has_value()) << bad;
  }
}

}  // namespace
}  // namespace apiclient
