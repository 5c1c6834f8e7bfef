// Service users, their keys and tokens, staged service accounts and sudo
// command bundles: times held by value, presence on writing, nullable
// settings and enumerations that keep any text.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/agent.h"
#include "apiclient/gen/service_users.h"
#include "apiclient/gen/sudo_command_bundles.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::Written;

TEST(ServiceUserRecords, RequiredOnlyRecordsWriteEveryKey) {
  EXPECT_EQ(Written(AuthTokenResponse{}), std::string(R"({"bearer_token":"","expires_at":")") +
                                              testutil::kZeroTime + R"(","team_name":""})");
  EXPECT_EQ(Written(CreateServiceUserBody{}), R"({"name":""})");
  EXPECT_EQ(Written(UpdateServiceUserBody{}.SetStatus("paused")),
            R"({"name":"","status":"paused"})");
  EXPECT_EQ(Written(IssueServiceTokenRequestBody{}.SetKeyId("k")),
            R"({"key_id":"k","key_secret":""})");
  const std::string zero_key = std::string(R"({"expires_at":")") + testutil::kZeroTime +
                               R"(","id":"",)" + R"("issued_at":")" + testutil::kZeroTime +
                               R"(","last_used":")" + testutil::kZeroTime + "\"";
  EXPECT_EQ(Written(ServiceUserKey{}), zero_key + "}");
  EXPECT_EQ(Written(ServiceUserKeyWithSecret{}), zero_key + R"(,"secret":""})");
}

TEST(ServiceUserRecords, KeyTimesReadAsZeroWhenMissingOrNullAndBadTimesFailTheAnswer) {
  const std::string want = std::string(R"({"expires_at":"2026-01-02T03:04:05Z","id":"k1",)") +
                           R"("issued_at":")" + testutil::kZeroTime + R"(","last_used":")" +
                           testutil::kZeroTime + "\"}";
  for (const char* in : {R"({"id":"k1","expires_at":"2026-01-02T03:04:05Z"})",
                         R"({"id":"k1","expires_at":"2026-01-02T03:04:05Z","last_used":null})"}) {
    CheckGolden<ServiceUserKey>({in, "", want.c_str()});
  }
  for (const char* bad : {R"({"list":[{"id":"a"},{"id":"b","last_used":"yesterday"}]})",
                          R"({"list":[{"id":"b","last_used":"2026-01-02 03:04:05"}]})",
                          R"({"list":[{"id":"b","last_used":17}]})"}) {
    ListServiceUserKeysResponse keys;
    auto st = Unmarshal(bad, keys);
    ASSERT_FALSE(st) << bad;
  }
  ServiceUserKeyWithSecret k;
  ASSERT_TRUE(Unmarshal(R"({"secret":"s3","last_used":"2026-05-06T07:08:09.5+02:00"})", k));
  EXPECT_EQ(k.GetSecret(), "s3");
  EXPECT_NE(Written(k).find(R"("last_used":"2026-05-06T)"), std::string::npos) << Written(k);
}

TEST(ServiceUserRecords, TokenAnswerWithoutFieldsHoldsZeroValues) {
  auto tok = CheckGolden<AuthTokenResponse>({R"({"BEARER_TOKEN":"t","expires_at":null})", "",
                                             (std::string(R"({"bearer_token":"t","expires_at":")") +
                                              testutil::kZeroTime + R"(","team_name":""})")
                                                 .c_str()});
  EXPECT_EQ(tok.GetTeamName(), "");
  AuthTokenResponse bad;
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"team_name":5})", bad).error(), ErrWrongType()));
}

TEST(StagedServiceAccounts, PresenceNotValueDecidesAndAccountTypesKeepAnyText) {
  EXPECT_EQ(Written(StagedServiceAccount{}), "{}");
  EXPECT_EQ(Written(StagedServiceAccount{}.SetLcmSyncPossible(false)),
            R"({"lcm_sync_possible":false})");
  auto a = CheckGolden<StagedServiceAccount>(
      {R"({"account_type":"DATABASE_ACCOUNT","name":"n","logo_url":null})", "",
       R"({"account_type":"DATABASE_ACCOUNT","name":"n"})"});
  EXPECT_FALSE(a.GetAccountType().IsValid());
  EXPECT_FALSE(a.HasLogoUrl());
  auto b = CheckGolden<StagedServiceAccount>(
      {R"({"account_type":"VEMO_USER_ACCOUNT"})", "", R"({"account_type":"VEMO_USER_ACCOUNT"})"});
  EXPECT_TRUE(b.GetAccountType().IsValid());
  StagedServiceAccount num;
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"account_type":1})", num).error(), ErrWrongType()));
  EXPECT_EQ(AllowedServiceAccountTypeEnumValues.size(), 2u);
}

TEST(ServiceUserRecords, ListAnswersTellAbsentFromEmpty) {
  testutil::CheckOptionalListPages<ListServiceUsersResponse, ListServiceUserKeysResponse,
                                   ListStagedServiceAccountsResponse,
                                   ListSudoCommandBundleResponse>();
  auto users = CheckGolden<ListServiceUsersResponse>(
      {R"({"list":[{"name":"svc","user_type":"service"}]})", "",
       R"({"list":[{"deleted_at":null,"details":null,"id":"","name":"svc","status":"",)"
       R"("team_name":"","user_type":"service"}]})"});
  EXPECT_EQ(users.GetList()[0].GetName(), "svc");
}

TEST(SudoCommandBundles, NullableSettingsTellUnsetFromNull) {
  auto b = CheckGolden<SudoCommandBundle>(
      {R"({"name":"ops","no_exec":null})", "", R"({"name":"ops","no_exec":null})"});
  EXPECT_TRUE(b.HasNoExec());
  EXPECT_FALSE(b.GetNoExec());
  EXPECT_EQ(b.GetNoExecOk().first, nullptr);
  EXPECT_TRUE(b.GetNoExecOk().second);
  EXPECT_FALSE(b.HasNoPasswd());

  SudoCommandBundle r;
  ASSERT_TRUE(Unmarshal(R"({"name":"x","run_as":"root","set_env":true})", r));
  EXPECT_EQ(r.GetRunAs(), "root");
  r.UnsetRunAs();
  EXPECT_EQ(Written(r), R"({"name":"x","set_env":true})");
  r.SetRunAsNil().SetNoPasswd(false);
  EXPECT_EQ(Written(r), R"({"name":"x","no_passwd":false,"run_as":null,"set_env":true})");
  EXPECT_EQ(Written(SudoCommandBundle{}.SetName("only")), R"({"name":"only"})");
  EXPECT_EQ(Written(SudoCommandBundle{}), R"({"name":""})");
}

TEST(SudoCommandBundles, ListsAndTimesAreWrittenWhenPresent) {
  const Golden cases[] = {
      {R"({"add_env":[],"sub_env":null,"structured_commands":[]})", "",
       R"({"add_env":[],"name":"","structured_commands":[]})"},
      {R"({"sub_env":["A","B"],"add_env":null})", "", R"({"name":"","sub_env":["A","B"]})"},
      {R"({"created_at":"2026-02-03T04:05:06Z","updated_by":"u","updated_at":null})", "",
       R"({"created_at":"2026-02-03T04:05:06Z","name":"","updated_by":"u"})"},
  };
  for (const Golden& g : cases) CheckGolden<SudoCommandBundle>(g);
  auto b = CheckGolden<SudoCommandBundle>(cases[0]);
  EXPECT_TRUE(b.HasAddEnv());
  EXPECT_TRUE(b.HasStructuredCommands());
  EXPECT_FALSE(b.HasSubEnv());

  SudoCommandBundle bad_time;
  EXPECT_FALSE(Unmarshal(R"({"created_at":"today"})", bad_time));
  SudoCommandBundle bad_list;
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"add_env":"A"})", bad_list).error(), ErrWrongType()));
}

TEST(SudoCommandBundles, StructuredCommandsWriteTheirOwnPresenceAndKeepAnyKind) {
  const Golden cases[] = {
      {R"({"structured_commands":[{}]})", "",
       R"({"name":"","structured_commands":[{"command":"","command_type":""}]})"},
      {R"({"structured_commands":[{"command_type":null,"command":"ls"}]})", "",
       R"({"name":"","structured_commands":[{"command":"ls","command_type":""}]})"},
      {R"({"structured_commands":[{"command_type":"script","args_type":"some","args":"-l",)"
       R"("rendered_command":"ls -l","command":"ls"}]})",
       "",
       R"({"name":"","structured_commands":[{"args":"-l","args_type":"some","command":"ls",)"
       R"("command_type":"script","rendered_command":"ls -l"}]})"},
  };
  for (const Golden& g : cases) CheckGolden<SudoCommandBundle>(g);

  SudoCommandBundleStructuredCommandsInner c;
  ASSERT_TRUE(Unmarshal(R"({"command_type":"executable","args_type":"none"})", c));
  EXPECT_TRUE(c.GetCommandType().IsValid());
  EXPECT_TRUE(c.GetArgsType().IsValid());
  for (const char* bad : {R"({"command_type":2})", R"({"args_type":false})"}) {
    SudoCommandBundleStructuredCommandsInner n;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, n).error(), ErrWrongType())) << bad;
  }
  EXPECT_EQ(AllowedArgsTypeEnumValues.size(), 3u);
  EXPECT_EQ(AllowedCommandTypeEnumValues.size(), 3u);
}

}  // namespace
}  // namespace apiclient
