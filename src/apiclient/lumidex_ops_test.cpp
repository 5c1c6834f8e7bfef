// The directory-account service against a loopback HTTPS server standing
// in for it: the four listings, one account's details, access methods,
// credential versions, password rotation and sealed reveal. What each
// sends (zero values included), the required bodies, the refusals each
// lists, and the rotation's answer without a record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/vemo_lumidex_accounts_api.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

class DirectoryAccountOpsTest : public testsupport::RecordingServerTest {};

TEST_F(DirectoryAccountOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& dir = client_->VemoLumidexAccountsAPI;
  const std::string rotate = *Marshal(ServiceAccountsRotateCredentialsRequest{});
  const std::string reveal = *Marshal(ServiceAccountsRevealCredentialsRequest{});
  const std::string acct = "/v1/teams/t/vemo_lumidex_accounts/a";
  const std::vector<testsupport::SentCase> cases = {
      {"security admin, nothing set",
       [&] { return Of(dir.ListAllVemoLumidexAccountsForSecurityAdmin(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/all_vemo_lumidex_accounts", "", kJSON, "",
       "vemolumidexaccountsapi.listAllVemoLumidexAccountsForSecurityAdmin"},
      {"security admin, zero values",
       [&] {
         return Of(dir.ListAllVemoLumidexAccountsForSecurityAdmin(bg, "t")
                       .Count(0)
                       .Prev(false)
                       .Descending(false)
                       .Contains("")
                       .Offset("")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "all_vemo_lumidex_accounts?contains=&count=0&descending=false&offset=&prev=false",
       "", kJSON, "", "vemolumidexaccountsapi.listAllVemoLumidexAccountsForSecurityAdmin"},
      {"delegated admin, value set twice",
       [&] {
         return Of(dir.ListAllVemoLumidexAccountsForDelegatedSecurityAdmin(bg, "t", "rg/1")
                       .Count(5)
                       .Count(-7)
                       .Execute());
       },
       "GET", "/v1/teams/t/resource_groups/rg%2F1/all_vemo_lumidex_accounts?count=-7", "", kJSON,
       "", "vemolumidexaccountsapi.listAllVemoLumidexAccountsForDelegatedSecurityAdmin"},
      {"project, empty project id",
       [&] {
         return Of(dir.ListResourceGroupProjectVemoLumidexAccounts(bg, "t", "rg", "")
                       .OrderBy("")
                       .Contains("a b")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/resource_groups/rg/projects//vemo_lumidex_accounts?contains=a+b&order_by=", "",
       kJSON, "", "vemolumidexaccountsapi.listResourceGroupProjectVemoLumidexAccounts"},
      {"end user",
       [&] {
         return Of(dir.ListVemoLmxServiceAccountsEndUser(bg, "t").Prev(true).Offset("o").Execute());
       },
       "GET", "/v1/teams/t/vemo_lumidex_accounts?offset=o&prev=true", "", kJSON, "",
       "vemolumidexaccountsapi.listVemoLmxServiceAccountsEndUser"},
      {"details",
       [&] { return Of(dir.GetVemoLumidexAccountDetails(bg, "t", "rg", "p", "a b").Execute()); },
       "GET", "/v1/teams/t/resource_groups/rg/projects/p/vemo_lumidex_accounts/a%20b", "", kJSON,
       "", "vemolumidexaccountsapi.getVemoLumidexAccountDetails"},
      {"credential versions, zero values",
       [&] {
         return Of(dir.ListVemoLumidexAccountCredentialVersions(bg, "t", "a")
                       .Count(0)
                       .Prev(false)
                       .Execute());
       },
       "GET", acct + "/credentials/versions?count=0&prev=false", "", kJSON, "",
       "vemolumidexaccountsapi.listVemoLumidexAccountCredentialVersions"},
      {"access methods",
       [&] { return Of(dir.ListUAMForVemoLmxAccount(bg, "t", "a").PrivilegeType("").Execute()); },
       "GET", acct + "/user_access_methods?privilege_type=", "", kJSON, "",
       "vemolumidexaccountsapi.listUAMForVemoLmxAccount"},
      {"rotation",
       [&] { return Of(dir.VemoLmxAccountRotatePassword(bg, "t", "a").Body({}).Execute()); },
       "POST", acct + "/rotate_password", kJSON, kJSON, rotate,
       "vemolumidexaccountsapi.vemoLmxAccountRotatePassword"},
      {"reveal, version status unchecked",
       [&] {
         return Of(dir.RevealVemoLumidexAccountPassword(bg, "t", "a")
                       .Body({})
                       .VersionStatus("newest")
                       .VersionId("v 1")
                       .Execute());
       },
       "POST", acct + "/reveal_credentials?version_id=v+1&version_status=newest", kJSON, kJSON,
       reveal, "vemolumidexaccountsapi.revealVemoLumidexAccountPassword"},
  };
  const std::vector<std::string> want = ExpectEachSends(cases);
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(DirectoryAccountOpsTest, RotationAndRevealNeedABody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& dir = client_->VemoLumidexAccountsAPI;
  const Sent cases[] = {
      Of(dir.VemoLmxAccountRotatePassword(bg, "t", "a").Execute()),
      Of(dir.RevealVemoLumidexAccountPassword(bg, "t", "a")
             .VersionId("v")
             .VersionStatus("active")
             .Execute()),
  };
  for (const Sent& s : cases) {
    EXPECT_EQ(s.err.Message(), "body is required and must be specified");
    EXPECT_EQ(s.response, nullptr);
  }
  EXPECT_TRUE(targets_.empty());
}

TEST_F(DirectoryAccountOpsTest, ListedRefusalsDecodeIntoTheirRecordsOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& dir = client_->VemoLumidexAccountsAPI;
  const std::vector<testsupport::ListedOp> ops = {
      {"ListAllVemoLumidexAccountsForSecurityAdmin",
       [&] { return Of(dir.ListAllVemoLumidexAccountsForSecurityAdmin(bg, "t").Execute()); },
       {}},
      {"ListAllVemoLumidexAccountsForDelegatedSecurityAdmin",
       [&] {
         return Of(dir.ListAllVemoLumidexAccountsForDelegatedSecurityAdmin(bg, "t", "r").Execute());
       },
       {}},
      {"ListResourceGroupProjectVemoLumidexAccounts",
       [&] {
         return Of(dir.ListResourceGroupProjectVemoLumidexAccounts(bg, "t", "r", "p").Execute());
       },
       {}},
      {"ListVemoLmxServiceAccountsEndUser",
       [&] { return Of(dir.ListVemoLmxServiceAccountsEndUser(bg, "t").Execute()); },
       {}},
      {"GetVemoLumidexAccountDetails",
       [&] { return Of(dir.GetVemoLumidexAccountDetails(bg, "t", "r", "p", "a").Execute()); },
       {}},
      {"ListVemoLumidexAccountCredentialVersions",
       [&] { return Of(dir.ListVemoLumidexAccountCredentialVersions(bg, "t", "a").Execute()); },
       {401, 403, 404}},
      {"ListUAMForVemoLmxAccount",
       [&] { return Of(dir.ListUAMForVemoLmxAccount(bg, "t", "a").Execute()); },
       {}},
      {"VemoLmxAccountRotatePassword",
       [&] { return Of(dir.VemoLmxAccountRotatePassword(bg, "t", "a").Body({}).Execute()); },
       {401, 403, 404}},
      {"RevealVemoLumidexAccountPassword",
       [&] { return Of(dir.RevealVemoLumidexAccountPassword(bg, "t", "a").Body({}).Execute()); },
       {400, 401, 403, 404}},
  };
  ExpectListedStatuses(ops, {400, 401, 403, 404, 409, 500});
  // A listed status whose body is not its record names the record.
  Answer(403, R"({"message":["no"]})");
  auto bad = dir.RevealVemoLumidexAccountPassword(bg, "t", "a").Body({}).Execute();
  EXPECT_TRUE(
      bad.Err.Message().starts_with("non-successful status code: 403: error "
                                    "unmarshalling response body into "
                                    "ForbiddenUAMResponse: "))
      << bad.Err.Message();
  ASSERT_NE(bad.Response, nullptr);
}

TEST_F(DirectoryAccountOpsTest, RotationHasNoRecordYetASuccessBodyMustBeJSON) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto rotate = [&] {
    return client_->VemoLumidexAccountsAPI.VemoLmxAccountRotatePassword(bg, "t", "a")
        .Body({})
        .Execute();
  };
  const struct {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {204, "", true},         {200, R"({"anything":[1,2]})", true},
      {202, "null", true},     {200, "", false},
      {200, "rotated", false},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body, c.body.empty() ? "" : "application/json");
    auto r = rotate();
    EXPECT_EQ(!r.Err, c.ok) << c.status << " " << c.body << ": " << r.Err.Message();
    // The answer comes back only with a body that decodes.
    if (c.ok) {
      ASSERT_NE(r.Response, nullptr);
      EXPECT_EQ(r.Response->StatusCode, c.status);
    } else {
      EXPECT_EQ(r.Response, nullptr);
      EXPECT_TRUE(r.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
          << r.Err.Message();
    }
  }
}

TEST_F(DirectoryAccountOpsTest, AnswersDecodeIntoTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& dir = client_->VemoLumidexAccountsAPI;
  auto admin = [&] { return dir.ListAllVemoLumidexAccountsForSecurityAdmin(bg, "t").Execute(); };
  const struct {
    const char* answer;
    const char* written;
  } pages[] = {
      {"{}", "{}"},
      {R"({"list":null,"next":"x"})", "{}"},
      {R"({"list":[]})", R"({"list":[]})"},
      {R"({"list":[{"id":"a","lcm_sync_possible":false}]})",
       R"({"list":[{"id":"a","lcm_sync_possible":false}]})"},
  };
  for (const auto& p : pages) {
    Answer(200, p.answer);
    auto r = admin();
    ASSERT_FALSE(r.Err) << p.answer << ": " << r.Err.Message();
    EXPECT_EQ(Marshal(r.Result).value_or(""), p.written) << p.answer;
  }
  Answer(204, "", "");
  auto none = admin();
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.Result.HasList());
  ASSERT_NE(none.Response, nullptr);

  Answer(200, R"({"id":"a","password_change_error_count":2147483647,"checkout_enabled":false})");
  auto details = dir.GetVemoLumidexAccountDetails(bg, "t", "r", "p", "a").Execute();
  ASSERT_FALSE(details.Err) << details.Err.Message();
  EXPECT_EQ(details.Result.GetPasswordChangeErrorCount(), 2147483647);
  EXPECT_TRUE(details.Result.HasCheckoutEnabled());
  // One counter out of range fails the answer; the record comes back as far
  // as it was read.
  Answer(200, R"({"id":"a","password_change_error_count":2147483648})");
  auto big = dir.GetVemoLumidexAccountDetails(bg, "t", "r", "p", "a").Execute();
  EXPECT_TRUE(big.Err.Message().starts_with(
      "error unmarshalling the raw HTTP response body: json: cannot unmarshal number"))
      << big.Err.Message();
  EXPECT_EQ(big.Result.GetId(), "a");

  Answer(200, R"({"password_jwe":"J.W.E"})");
  auto sealed = dir.RevealVemoLumidexAccountPassword(bg, "t", "a").Body({}).Execute();
  ASSERT_FALSE(sealed.Err) << sealed.Err.Message();
  EXPECT_EQ(sealed.Result.GetPasswordJwe(), "J.W.E");
  Answer(200, R"({"list":[{"account":{"id":"x"}}]})");
  auto mine = dir.ListVemoLmxServiceAccountsEndUser(bg, "t").Execute();
  ASSERT_FALSE(mine.Err) << mine.Err.Message();
  EXPECT_EQ(mine.Result.GetList().size(), 1u);
}

}  // namespace
}  // namespace apiclient
