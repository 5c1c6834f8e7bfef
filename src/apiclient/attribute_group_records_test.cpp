// Records of user and group attributes, attribute options and groups: the
// group attribute value's trial table under its own name, required one-ofs
// that must hold something to be written, 64-bit bounds kept exactly,
// groups to create and update with their role lists, and enumerations that
// keep any text.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/attributes.h"
#include "apiclient/gen/groups.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::kNoDataWritten;
using testutil::ReadWriteRead;
using testutil::Written;

TEST(AttributeGroupRecords, FreshRecordsWriteTheirRequiredKeysInByteOrder) {
  TeamGroupAttribute with_value;
  with_value.SetAttributeValue(TeamGroupAttributeAttributeValue{.Int32 = 5});
  const struct {
    std::string written, want;
  } cases[] = {
      {Written(AddUserToGroupRequest{}), "{}"},
      {Written(AddUserToGroupRequest{}.SetName("")), R"({"name":""})"},
      {Written(GroupCreate{}), std::string(R"({"deleted_at":")") + testutil::kZeroTime +
                                   R"(","id":"","name":"","roles":null})"},
      {Written(GroupCreate{}.SetName("ops").SetRoles({GroupCreateRole("zdq_admin")})),
       std::string(R"({"deleted_at":")") + testutil::kZeroTime +
           R"(","id":"","name":"ops","roles":["zdq_admin"]})"},
      {Written(GroupUpdate{}), R"({"roles":null})"},
      {Written(GroupUpdate{}.SetRoles({})), R"({"roles":[]})"},
      {Written(with_value), R"({"attribute_name":"","attribute_value":5,"id":"","managed":false})"},
      {Written(TeamGroupAttribute{}), kNoDataWritten},
      {Written(UpdateGroupAttribute{}), kNoDataWritten},
      {Written(UpdateAttribute{}), kNoDataWritten},
      {Written(TeamUserAttributeConflict{}), kNoDataWritten},
      {Written(AttributeOption{}.SetNamespace("ns").SetAttributeName("unix_uid")),
       R"({"attribute_name":"unix_uid","details":{"max":0,"min":0},"namespace":"ns"})"},
      {Written(AttributeOptionDetails{}), R"({"max":0,"min":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
}

TEST(AttributeGroupRecords, GroupAttributeValueHasTheTrialTableUnderItsOwnName) {
  constexpr const char* kNoMatch =
      "data failed to match schemas in oneOf(TeamGroupAttributeAttributeValue)";
  constexpr const char* kMany =
      "data matches more than one schema in oneOf(TeamGroupAttributeAttributeValue)";
  const char* const names[] = {"Int32", "String"};
  const struct {
    Golden g;
    const char* held;
  } cases[] = {
      {{"1001", "", "1001"}, "Int32"},
      {{R"("1001")", "", R"("1001")"}, "String"},
      {{R"({"gid":1001,"big":9007199254740993})", "", R"({"big":9007199254740993,"gid":1001})"},
       "Unknown"},
      {{"null", kMany, kNoDataWritten}, ""},
      {{"true", kNoMatch, kNoDataWritten}, ""},
      {{"[]", kNoMatch, kNoDataWritten}, ""},
      {{"10.5", kNoMatch, kNoDataWritten}, ""},
      {{"-2147483649", kNoMatch, kNoDataWritten}, ""},
  };
  for (const auto& c : cases) {
    auto v = CheckGolden<TeamGroupAttributeAttributeValue>(c.g);
    EXPECT_EQ(testutil::Held(v, names), c.held) << c.g.input;
  }
  // Inside a record: a null or mismatched value fails the whole record;
  // a missing one leaves a record that cannot be written.
  const Golden records[] = {
      {R"({"attribute_name":"unix_gid","attribute_value":1001,"id":"a","managed":true})", "",
       R"({"attribute_name":"unix_gid","attribute_value":1001,"id":"a","managed":true})"},
      {R"({"attribute_name":"unix_gid","attribute_value":null})", kMany, kNoDataWritten},
      {R"({"attribute_value":1.5})", kNoMatch, kNoDataWritten},
      {R"({"id":"a"})", "", kNoDataWritten},
  };
  for (const Golden& g : records) CheckGolden<TeamGroupAttribute>(g);
}

TEST(AttributeGroupRecords, UserAttributesAndConflicts) {
  auto conflicts = ReadWriteRead<ListTeamUserAttributeConflictsResponse>(
      R"({"list":[{"attribute_name":"unix_uid","attribute_value":1001,"id":"c1"},)"
      R"({"attribute_name":"windows_user_name","attribute_value":"1001","id":"c2",)"
      R"("user_name":"ann","is_service_user":false},)"
      R"({"attribute_name":"gecos","attribute_value":{"full":"Ann"},"id":"c3"}]})");
  const auto& list = conflicts.GetList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0].GetAttributeValue().Int32, 1001);
  EXPECT_FALSE(list[0].HasUserName());
  EXPECT_FALSE(list[0].HasIsServiceUser());
  EXPECT_EQ(*list[1].GetAttributeValue().String, "1001");
  EXPECT_TRUE(list[1].HasIsServiceUser());
  EXPECT_FALSE(list[2].GetAttributeName().IsValid());
  EXPECT_TRUE(list[2].GetAttributeValue().Unknown.has_value());

  ListUserAttributesResponse users;
  auto st = Unmarshal(R"({"list":[{"attribute_name":"unix_uid","attribute_value":null}]})", users);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "data matches more than one schema in oneOf(TeamUserAttributeAttributeValue)");
  testutil::CheckOptionalListPages<ListUserAttributesResponse, ListGroupAttributesResponse,
                                   ListTeamUserAttributeConflictsResponse,
                                   ListAttributeOptionsResponse, ListGroupsResponse,
                                   ListUsersInGroupResponse>();
}

TEST(AttributeGroupRecords, OptionBoundsAreExactSixtyFourBitIntegers) {
  auto option = ReadWriteRead<AttributeOption>(
      R"({"team_id":"t","namespace":"ns","attribute_name":"anything at all",)"
      R"("details":{"min":9007199254740993,"max":-9223372036854775808},)"
      R"("updated_at":"2024-02-29T12:00:00.25Z"})");
  EXPECT_EQ(option.GetDetails().GetMin(), 9007199254740993);
  EXPECT_EQ(option.GetDetails().GetMax(), INT64_MIN);
  AttributeOption bare;
  EXPECT_EQ(testutil::ErrorText(Unmarshal(R"({"namespace":"ns"})", bare)), "");
  EXPECT_TRUE(bare.GetDetailsOk().second);
  EXPECT_EQ(Written(bare), R"({"attribute_name":"","details":{"max":0,"min":0},"namespace":"ns"})");
  for (const char* bad : {R"({"details":{"min":9223372036854775808}})",
                          R"({"details":{"min":1.5}})", R"({"details":{"max":"1"}})"}) {
    AttributeOption o;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, o).error(), ErrWrongType())) << bad;
  }
}

TEST(AttributeGroupRecords, RolesKeepAnyTextAndEndUserIsOnlyAnUpdateRole) {
  auto update =
      CheckGolden<GroupUpdate>({R"({"roles":["end_user","owner"]})", "", R"({"roles":["end_user","owner"]})"});
  EXPECT_TRUE(update.GetRoles()[0].IsValid());
  EXPECT_FALSE(update.GetRoles()[1].IsValid());
  auto create = CheckGolden<GroupCreate>({R"({"roles":["end_user"],"deleted_at":null})", "",
                                          (std::string(R"({"deleted_at":")") + testutil::kZeroTime +
                                           R"(","id":"","name":"","roles":["end_user"]})")
                                              .c_str()});
  EXPECT_FALSE(create.GetRoles()[0].IsValid());
  EXPECT_EQ(AllowedGroupCreateRoleEnumValues.size(), 3u);
  EXPECT_EQ(AllowedGroupUpdateRoleEnumValues.size(), 4u);
  EXPECT_EQ(AllowedGroupAttributeNameEnumValues.size(), 3u);
  EXPECT_EQ(AllowedTeamUserAttributeNameEnumValues.size(), 8u);
  GroupCreate bad;
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"roles":[1]})", bad).error(), ErrWrongType()));
  EXPECT_FALSE(Unmarshal(R"({"deleted_at":"2024-13-01T00:00:00Z"})", bad).has_value());
}

}  // namespace
}  // namespace apiclient
