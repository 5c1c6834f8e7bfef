// Attributes, attribute options, groups and their members against a
// loopback HTTPS server standing in for the service: what each operation
// sends on its real path, the bodies that must be set before anything goes
// out, which refusals decode into their own records, answers without a
// record, and attribute values that do not decode.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/attributes.h"
#include "apiclient/gen/attributes_api.h"
#include "apiclient/gen/groups.h"
#include "apiclient/gen/groups_api.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

class AttributeGroupOpsTest : public testsupport::RecordingServerTest {};

UpdateGroupAttribute GroupValue(int32_t v) {
  UpdateGroupAttribute u;
  u.SetAttributeName(GroupAttributeName("unix_gid"))
      .SetAttributeValue(TeamGroupAttributeAttributeValue{.Int32 = v});
  return u;
}

TEST_F(AttributeGroupOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& at = client_->AttributesAPI;
  auto& gr = client_->GroupsAPI;
  UpdateAttribute user_value;
  user_value.SetAttributeName(TeamUserAttributeName("user_shell"))
      .SetAttributeValue(TeamUserAttributeAttributeValue{.String = "/bin/zsh"});
  const std::vector<testsupport::SentCase> cases = {
      {"delete option, neither header",
       [&] { return Of(at.DeleteAttributeOption(bg, "t", "n/s", "a b").Execute()); }, "DELETE",
       "/v1/teams/t/attributes/options/n%2Fs/a%20b", "", "", "",
       "attributesapi.deleteAttributeOption"},
      {"fetch option", [&] { return Of(at.FetchAttributeOption(bg, "t", "ns", "a").Execute()); },
       "GET", "/v1/teams/t/attributes/options/ns/a", "", kJSON, "",
       "attributesapi.fetchAttributeOption"},
      {"fetch option, defaults kept",
       [&] {
         return Of(at.FetchAttributeOption(bg, "t", "ns", "a").ExcludeDefaults(false).Execute());
       },
       "GET", "/v1/teams/t/attributes/options/ns/a?exclude_defaults=false", "", kJSON, "",
       "attributesapi.fetchAttributeOption"},
      {"fetch group attribute",
       [&] { return Of(at.FetchGroupAttribute(bg, "t", "g/1", "").Execute()); }, "GET",
       "/v1/teams/t/groups/g%2F1/attributes/", "", kJSON, "", "attributesapi.fetchGroupAttribute"},
      {"fetch user attribute",
       [&] { return Of(at.FetchUserAttribute(bg, "t", "ann", "a1").Execute()); }, "GET",
       "/v1/teams/t/users/ann/attributes/a1", "", kJSON, "", "attributesapi.fetchUserAttribute"},
      {"list options, zero values",
       [&] {
         return Of(at.ListAttributeOptions(bg, "t").Count(0).Descending(false).Offset("").Prev(true).Execute());
       },
       "GET", "/v1/teams/t/attributes/options?count=0&descending=false&offset=&prev=true", "",
       kJSON, "", "attributesapi.listAttributeOptions"},
      {"list group attributes",
       [&] { return Of(at.ListGroupAttributes(bg, "t", "g").Conflicting(false).Execute()); }, "GET",
       "/v1/teams/t/groups/g/attributes?conflicting=false", "", kJSON, "",
       "attributesapi.listGroupAttributes"},
      {"list conflicts", [&] { return Of(at.ListTeamUserAttributeConflicts(bg, "t").Execute()); },
       "GET", "/v1/teams/t/attributes/conflicts", "", kJSON, "",
       "attributesapi.listTeamUserAttributeConflicts"},
      {"list user attributes",
       [&] {
         return Of(at.ListUserAttributes(bg, "t", "ann").Count(5).Conflicting(true).Execute());
       },
       "GET", "/v1/teams/t/users/ann/attributes?conflicting=true&count=5", "", kJSON, "",
       "attributesapi.listUserAttributes"},
      {"update group attribute, Accept from its Content-Type",
       [&] {
         return Of(at.UpdateGroupAttribute(bg, "t", "g", "a1").UpdateGroupAttribute(GroupValue(1001)).Execute());
       },
       "PUT", "/v1/teams/t/groups/g/attributes/a1", kJSON, kJSON,
       R"({"attribute_name":"unix_gid","attribute_value":1001})",
       "attributesapi.updateGroupAttribute"},
      {"update user attribute, Accept from its Content-Type",
       [&] {
         return Of(
             at.UpdateUserAttribute(bg, "t", "ann", "a1").UpdateAttribute(user_value).Execute());
       },
       "PUT", "/v1/teams/t/users/ann/attributes/a1", kJSON, kJSON,
       R"({"attribute_name":"user_shell","attribute_value":"/bin/zsh"})",
       "attributesapi.updateUserAttribute"},
      // Path and body are sent as given, never reconciled.
      {"upsert option",
       [&] {
         return Of(at.UpsertAttributeOption(bg, "t", "ns", "unix_uid")
                       .AttributeOption(AttributeOption{}.SetNamespace("other").SetAttributeName("x"))
                       .Execute());
       },
       "PUT", "/v1/teams/t/attributes/options/ns/unix_uid", kJSON, kJSON,
       R"({"attribute_name":"x","details":{"max":0,"min":0},"namespace":"other"})",
       "attributesapi.upsertAttributeOption"},
      {"add user, no name, Accept from its Content-Type",
       [&] { return Of(gr.AddUserToGroup(bg, "t", "g").AddUserToGroupRequest({}).Execute()); },
       "POST", "/v1/teams/t/groups/g/users", kJSON, kJSON, "{}", "groupsapi.addUserToGroup"},
      {"create group",
       [&] {
         return Of(gr.CreateGroup(bg, "t")
                       .GroupCreate(GroupCreate{}.SetName("ops").SetRoles({}))
                       .Execute());
       },
       "POST", "/v1/teams/t/groups", kJSON, kJSON,
       R"({"deleted_at":"0001-01-01T00:00:00Z","id":"","name":"ops","roles":[]})",
       "groupsapi.createGroup"},
      {"get group", [&] { return Of(gr.GetGroup(bg, "t", "g").Execute()); }, "GET",
       "/v1/teams/t/groups/g", "", kJSON, "", "groupsapi.getGroup"},
      {"list groups, nothing set", [&] { return Of(gr.ListGroups(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/groups", "", kJSON, "", "groupsapi.listGroups"},
      {"list groups, two ids in order and both deleted flags",
       [&] {
         return Of(gr.ListGroups(bg, "t")
                       .Id({"b", "a"})
                       .Ignore("x,y")
                       .IncludeDeleted(true)
                       .OnlyIncludeDeleted(true)
                       .Contains("")
                       .Count(0)
                       .Descending(false)
                       .Offset("")
                       .Prev(false)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/groups?contains=&count=0&descending=false&id=b&id=a&ignore=x%2Cy&"
       "include_deleted=true&offset=&only_include_deleted=true&prev=false",
       "", kJSON, "", "groupsapi.listGroups"},
      {"list groups, empty id list", [&] { return Of(gr.ListGroups(bg, "t").Id({}).Execute()); },
       "GET", "/v1/teams/t/groups", "", kJSON, "", "groupsapi.listGroups"},
      {"list users in group",
       [&] {
         return Of(gr.ListUsersInGroup(bg, "t", "g")
                       .StartsWith("a")
                       .Status("whatever")
                       .UserType("robot")
                       .Execute());
       },
       "GET", "/v1/teams/t/groups/g/users?starts_with=a&status=whatever&user_type=robot", "", kJSON,
       "", "groupsapi.listUsersInGroup"},
      {"remove group", [&] { return Of(gr.RemoveGroup(bg, "t", "g").Execute()); }, "DELETE",
       "/v1/teams/t/groups/g", "", "", "", "groupsapi.removeGroup"},
      {"remove user, escaped",
       [&] { return Of(gr.RemoveUserFromGroup(bg, "t", "g", "a/b c").Execute()); }, "DELETE",
       "/v1/teams/t/groups/g/users/a%2Fb%20c", "", "", "", "groupsapi.removeUserFromGroup"},
      {"update group, Accept from its Content-Type",
       [&] {
         return Of(gr.UpdateGroup(bg, "t", "g")
                       .GroupUpdate(GroupUpdate{}.SetRoles({GroupUpdateRole("end_user")}))
                       .Execute());
       },
       "PUT", "/v1/teams/t/groups/g", kJSON, kJSON, R"({"roles":["end_user"]})",
       "groupsapi.updateGroup"},
  };
  // The cases run before the spans are read: an argument list has no order.
  const std::vector<std::string> want = ExpectEachSends(cases);
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(AttributeGroupOpsTest, MissingBodiesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& at = client_->AttributesAPI;
  auto& gr = client_->GroupsAPI;
  const struct {
    Sent sent;
    const char* error;
  } cases[] = {
      {Of(at.UpdateGroupAttribute(bg, "t", "g", "a").Execute()),
       "updateGroupAttribute is required and must be specified"},
      {Of(at.UpdateUserAttribute(bg, "t", "u", "a").Execute()),
       "updateAttribute is required and must be specified"},
      {Of(at.UpsertAttributeOption(bg, "t", "n", "a").Execute()),
       "attributeOption is required and must be specified"},
      {Of(gr.AddUserToGroup(bg, "t", "g").Execute()),
       "addUserToGroupRequest is required and must be specified"},
      {Of(gr.UpdateGroup(bg, "t", "g").Execute()), "groupUpdate is required and must be specified"},
      // Refused as the other required bodies are, instead of a POST with
      // no body.
      {Of(gr.CreateGroup(bg, "t").Execute()), "groupCreate is required and must be specified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent.err.Message(), c.error);
    EXPECT_EQ(c.sent.response, nullptr);
  }
  // A body whose value holds nothing cannot be written: nothing goes out.
  auto unwritable = at.UpdateGroupAttribute(bg, "t", "g", "a").UpdateGroupAttribute({}).Execute();
  EXPECT_TRUE(unwritable.Err.Message().starts_with("error executing the API request: "))
      << unwritable.Err.Message();
  EXPECT_EQ(unwritable.Response, nullptr);
  EXPECT_TRUE(targets_.empty());
}

TEST_F(AttributeGroupOpsTest, OnlyTheOptionOperationsListTheirBadRequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& at = client_->AttributesAPI;
  auto& gr = client_->GroupsAPI;
  const int bad = 400;
  const std::vector<testsupport::ListedOp> ops = {
      {"DeleteAttributeOption", [&] { return Of(at.DeleteAttributeOption(bg, "t", "n", "a").Execute()); }, {}},
      {"FetchAttributeOption", [&] { return Of(at.FetchAttributeOption(bg, "t", "n", "a").Execute()); }, {bad}},
      {"FetchGroupAttribute", [&] { return Of(at.FetchGroupAttribute(bg, "t", "g", "a").Execute()); }, {}},
      {"FetchUserAttribute", [&] { return Of(at.FetchUserAttribute(bg, "t", "u", "a").Execute()); }, {}},
      {"ListAttributeOptions", [&] { return Of(at.ListAttributeOptions(bg, "t").Execute()); }, {bad}},
      {"ListGroupAttributes", [&] { return Of(at.ListGroupAttributes(bg, "t", "g").Execute()); }, {}},
      {"ListTeamUserAttributeConflicts", [&] { return Of(at.ListTeamUserAttributeConflicts(bg, "t").Execute()); }, {}},
      {"ListUserAttributes", [&] { return Of(at.ListUserAttributes(bg, "t", "u").Execute()); }, {}},
      {"UpdateGroupAttribute",
       [&] { return Of(at.UpdateGroupAttribute(bg, "t", "g", "a").UpdateGroupAttribute(GroupValue(1)).Execute()); },
       {}},
      {"UpsertAttributeOption",
       [&] { return Of(at.UpsertAttributeOption(bg, "t", "n", "a").AttributeOption({}).Execute()); }, {bad}},
      {"AddUserToGroup", [&] { return Of(gr.AddUserToGroup(bg, "t", "g").AddUserToGroupRequest({}).Execute()); }, {}},
      {"CreateGroup", [&] { return Of(gr.CreateGroup(bg, "t").GroupCreate({}).Execute()); }, {}},
      {"GetGroup", [&] { return Of(gr.GetGroup(bg, "t", "g").Execute()); }, {}},
      {"ListGroups", [&] { return Of(gr.ListGroups(bg, "t").Execute()); }, {}},
      {"ListUsersInGroup", [&] { return Of(gr.ListUsersInGroup(bg, "t", "g").Execute()); }, {}},
      {"RemoveGroup", [&] { return Of(gr.RemoveGroup(bg, "t", "g").Execute()); }, {}},
      {"RemoveUserFromGroup", [&] { return Of(gr.RemoveUserFromGroup(bg, "t", "g", "u").Execute()); }, {}},
      {"UpdateGroup", [&] { return Of(gr.UpdateGroup(bg, "t", "g").GroupUpdate({}).Execute()); }, {}},
  };
  ExpectListedStatuses(ops);
  Answer(400, "not json", "text/plain");
  auto garbled = at.UpsertAttributeOption(bg, "t", "n", "a").AttributeOption({}).Execute();
  EXPECT_TRUE(garbled.Err.Message().starts_with(
      "non-successful status code: 400: error unmarshalling response body into BadRequestResponse: "))
      << garbled.Err.Message();
  ASSERT_NE(garbled.Response, nullptr);
  Answer(404, "", "");
  auto empty = gr.GetGroup(bg, "t", "g").Execute();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 404");
  EXPECT_NE(empty.Response, nullptr);
}

TEST_F(AttributeGroupOpsTest, AnswersWithoutARecordAndAttributeValuesThatDoNotDecode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& at = client_->AttributesAPI;
  auto& gr = client_->GroupsAPI;
  Answer(204, "", "");
  for (const Sent& s : {Of(at.DeleteAttributeOption(bg, "t", "n", "a").Execute()),
                        Of(gr.RemoveGroup(bg, "t", "g").Execute()),
                        Of(gr.RemoveUserFromGroup(bg, "t", "g", "u").Execute()),
                        Of(gr.UpdateGroup(bg, "t", "g").GroupUpdate({}).Execute()),
                        Of(gr.AddUserToGroup(bg, "t", "g").AddUserToGroupRequest({}).Execute())}) {
    EXPECT_FALSE(s.err) << s.err.Message();
    ASSERT_NE(s.response, nullptr);
    EXPECT_EQ(s.response->StatusCode, 204);
  }
  Answer(304, "", "");
  auto unchanged = gr.GetGroup(bg, "t", "g").Execute();
  EXPECT_FALSE(unchanged.Err) << unchanged.Err.Message();
  EXPECT_EQ(unchanged.Response->StatusCode, 304);
  EXPECT_EQ(unchanged.Result.GetId(), "");
  Answer(200, "", "");
  auto removed = gr.RemoveGroup(bg, "t", "g").Execute();
  EXPECT_NE(removed.Err.Message().find("error unmarshalling the raw HTTP response body"),
            std::string::npos);

  // Values read back as written: a number, the same digits as text, an object.
  Answer(200,
         R"({"list":[{"attribute_name":"unix_gid","attribute_value":1001,"id":"a","managed":true},)"
         R"({"attribute_name":"unix_group_name","attribute_value":"1001","id":"b","managed":false},)"
         R"({"attribute_name":"windows_group_name","attribute_value":{"sid":"S-1"},"id":"c","managed":false}]})");
  auto listed = at.ListGroupAttributes(bg, "t", "g").Execute();
  ASSERT_FALSE(listed.Err) << listed.Err.Message();
  EXPECT_EQ(*listed.Result.MarshalJSON(), listed.Response->Body);
  // A null value matches both variants: the whole answer fails.
  Answer(200, R"({"list":[{"attribute_name":"unix_gid","attribute_value":null,"id":"a"}]})");
  auto null_value = at.ListGroupAttributes(bg, "t", "g").Execute();
  EXPECT_EQ(null_value.Err.Message(),
            "error unmarshalling the raw HTTP response body: data matches more than one schema in "
            "oneOf(TeamGroupAttributeAttributeValue)");
  Answer(200, R"({"attribute_name":"unix_uid","attribute_value":true,"id":"a","managed":true})");
  auto wrong = at.FetchUserAttribute(bg, "t", "u", "a").Execute();
  EXPECT_NE(wrong.Err.Message().find(
                "data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)"),
            std::string::npos)
      << wrong.Err.Message();
  // 64-bit bounds survive the round trip through the service.
  const std::string exact =
      R"({"attribute_name":"unix_uid","details":{"max":9007199254740993,"min":-9007199254740993},"namespace":"ns"})";
  Answer(200, exact);
  AttributeOption sent;
  ASSERT_TRUE(Unmarshal(exact, sent));
  auto upserted = at.UpsertAttributeOption(bg, "t", "ns", "unix_uid").AttributeOption(sent).Execute();
  ASSERT_FALSE(upserted.Err) << upserted.Err.Message();
  EXPECT_EQ(last_.body, exact);
  EXPECT_EQ(upserted.Result.GetDetails().GetMax(), 9007199254740993);
  EXPECT_EQ(*upserted.Result.MarshalJSON(), exact);
}

}  // namespace
}  // namespace apiclient
