// Users, groups, navigation apps, team settings, statistics and roles:
// presence on writing, key matching and integer widths on reading.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/team_settings.h"
#include "apiclient/gen/users.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Written;

TEST(TeamSettings, WritesSetWrappersOnlyInKeyOrderAndMatchesKeysIgnoringCase) {
  TeamSettings s;
  s.SetTeam("t").SetPostLoginUrl("u");
  EXPECT_EQ(Written(s), R"({"post_login_url":"u","team":"t"})");
  s.SetClientSessionDurationNil();
  EXPECT_EQ(Written(s), R"({"client_session_duration":null,"post_login_url":"u","team":"t"})");
  s.UnsetClientSessionDuration();
  EXPECT_EQ(Written(s), R"({"post_login_url":"u","team":"t"})");
  EXPECT_EQ(Written(TeamSettings{}.SetTeam("t")), R"({"team":"t"})");

  auto read = CheckGolden<TeamSettings>(
      {R"({"POST_LOGIN_URL":"a","postlogouturl":"b","web_session_duration":null})", "",
       R"({"post_login_url":"a","team":"","web_session_duration":null})"});
  EXPECT_TRUE(read.HasWebSessionDuration());
  EXPECT_EQ(read.GetWebSessionDuration(), 0);
  EXPECT_EQ(read.GetWebSessionDurationOk().first, nullptr);
  EXPECT_TRUE(read.GetWebSessionDurationOk().second);
  EXPECT_FALSE(read.HasPostLogoutUrl());
}

TEST(TeamStats, CountsHaveTheirOwnWidths) {
  const char* zeros =
      R"({"num_active_directory_accounts":0,"num_active_directory_domains":0,"num_clients":0,)"
      R"("num_gateways":0,"num_groups":0,"num_human_users":0,"num_managed_saas_app_accounts":0,)"
      R"("num_managed_vemo_accounts":0,"num_projects":0,"num_saas_apps":0,"num_servers":0,)"
      R"("num_service_users":0,"num_unassigned_saas_app_accounts":0,"num_unassigned_vemo_accounts":0})";
  CheckGolden<TeamStats>({"{}", "", zeros});
  TeamStats big;
  ASSERT_TRUE(Unmarshal(R"({"num_active_directory_accounts":4294967296})", big));
  EXPECT_EQ(big.GetNumActiveDirectoryAccounts(), 4294967296);
  for (const char* bad : {R"({"num_servers":2147483648})", R"({"num_clients":-2147483649})",
                          R"({"num_groups":1.5})"}) {
    TeamStats s;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, s).error(), ErrWrongType())) << bad;
  }
}

TEST(Roles, NamesOutsideTheTableAreKeptAndEmptyListsWritten) {
  auto roles = CheckGolden<ListRolesResponse>(
      {R"({"list":[{},{"name":"owner"}]})", "", R"({"list":[{},{"name":"owner"}]})"});
  EXPECT_FALSE(roles.GetList()[1].GetName().IsValid());
  CheckGolden<ListRolesResponse>({R"({"list":[]})", "", R"({"list":[]})"});
  CheckGolden<ListRolesResponse>({R"({"list":null})", "", "{}"});
  EXPECT_EQ(AllowedRoleNameEnumValues.size(), 6u);
}

TEST(User, WrappersAndListsFollowTheirPresence) {
  const char* bare =
      R"({"deleted_at":null,"details":null,"id":"","name":"","status":"","team_name":"",)"
      R"("user_type":""})";
  EXPECT_EQ(Written(User{}), bare);
  User u;
  u.SetOauthClientApplicationIdNil();
  u.SetRoleGrants({});
  u.SetDetails(UserDetails{}.SetFullName("Ada L"));
  EXPECT_EQ(Written(u),
            R"({"deleted_at":null,"details":{"full_name":"Ada L"},"id":"","name":"",)"
            R"("oauth_client_application_id":null,"role_grants":[],"status":"","team_name":"",)"
            R"("user_type":""})");
  u.UnsetOauthClientApplicationId();
  EXPECT_EQ(Written(u).find("oauth"), std::string::npos);

  User with_null;
  ASSERT_TRUE(Unmarshal(R"({"details":null})", with_null));
  EXPECT_TRUE(with_null.GetDetailsOk().second);
  EXPECT_EQ(with_null.GetDetailsOk().first, nullptr);
  User without;
  ASSERT_TRUE(Unmarshal("{}", without));
  EXPECT_FALSE(without.GetDetailsOk().second);
  EXPECT_FALSE(without.GetDetails().HasFullName());
}

TEST(Groups, PlainTimesAndListsAndCamelCaseKeys) {
  CheckGolden<Group>({R"({"deleted_at":null,"roles":null})", "",
                      R"({"deleted_at":"0001-01-01T00:00:00Z","id":"","name":"","roles":null})"});
  auto g = CheckGolden<Group>({R"({"roles":["security_admin","auditor"]})", "",
                               R"({"deleted_at":"0001-01-01T00:00:00Z","id":"","name":"",)"
                               R"("roles":["security_admin","auditor"]})"});
  EXPECT_TRUE(g.GetRoles()[0].IsValid());
  EXPECT_FALSE(g.GetRoles()[1].IsValid());
  CheckGolden<ListUserGroupsResponse>({R"({"list":[]})", "", R"({"list":[]})"});
  CheckGolden<ListUsersResponse>({"{}", "", "{}"});
  EXPECT_EQ(Written(NavigationApp{}), "{}");
  EXPECT_EQ(Written(NavigationApps{}), R"({"apps":null,"selectedAppName":""})");
  CheckGolden<NavigationApps>(
      {R"({"apps":[{"appIconDefaultUrl":"d","linkUrl":null}],"selectedappname":"x"})", "",
       R"({"apps":[{"appIconDefaultUrl":"d","linkUrl":null}],"selectedAppName":"x"})"});
}

}  // namespace
}  // namespace apiclient
