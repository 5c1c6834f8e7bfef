// A realistic resolution answer (servers with every kind of instance facts,
// access methods with every kind of details, conditions, sudo grants and
// privileges) read, written and read again without losing a set field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/resolution.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/reveal_privilege.h"
#include "apiclient/sentinels.h"
#include "build_paths.h"
#include "testing/files.h"

namespace apiclient {
namespace {

std::string Fixture() {
  return vdktest::ReadFile(std::string(VDK_APICLIENT_TESTDATA) + "/resolution_answer.json");
}

TEST(ResolutionAnswer, RoundTripKeepsEverySetField) {
  const std::string text = Fixture();
  ResolveResourceNamesResponse first;
  ASSERT_TRUE(Unmarshal(text, first));
  auto written = Marshal(first);
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  // Every key of the answer comes back with its value, and nothing else.
  EXPECT_EQ(nlohmann::json::parse(*written), nlohmann::json::parse(text));

  ResolveResourceNamesResponse second;
  ASSERT_TRUE(Unmarshal(*written, second));
  EXPECT_EQ(Marshal(second).value_or(""), *written);

  // The typed view of what was read.
  ASSERT_EQ(second.GetResults().size(), 2u);
  const auto& result = second.GetResults()[0];
  ASSERT_EQ(result.GetServers().size(), 3u);
  const auto& aws = result.GetServers()[0];
  EXPECT_EQ(aws.GetCloudProvider(), "aws");
  ASSERT_TRUE(aws.GetInstanceDetails().Aws.has_value());
  EXPECT_EQ(aws.GetInstanceDetails().Aws->GetType(), "aws");
  EXPECT_EQ(aws.GetInstanceDetails().Aws->GetNetworks()[0].GetAddresses()[1], "fe80::1");
  EXPECT_EQ(aws.GetLabels().at("team"), "payments");
  EXPECT_TRUE(result.GetServers()[1].HasCloudProvider());
  EXPECT_EQ(result.GetServers()[1].GetCloudProvider(), "");
  EXPECT_EQ(result.GetServers()[1].GetInstanceDetails().Gce->GetZoneId(), "europe-west1-b");
  EXPECT_TRUE(result.GetServers()[2].GetInstanceDetails().Unknown.has_value());

  const auto& methods = result.GetUserAccessMethods();
  ASSERT_EQ(methods.size(), 7u);
  EXPECT_EQ(methods[0].GetConditionals()[0].GetExpiresAfterSeconds(), 3600);
  EXPECT_EQ(methods[0].GetSudoCommandBundles()[0].GetSudoCommands().size(), 2u);
  EXPECT_EQ(methods[0].GetDetails().UserAccessMethodServerDetails->GetType(),
            "principal_account_ssh_with_sudo");
  EXPECT_EQ(methods[1].GetCheckoutRequirements().GetMaxCheckoutDurationInSeconds(), 7200);
  EXPECT_TRUE(methods[2].GetDetails().UserAccessMethodServiceAccountDetails.has_value());
  EXPECT_TRUE(methods[2]
                  .GetDetails()
                  .UserAccessMethodServiceAccountDetails->GetPrivileges()[2]
                  .GetPrivilegeValue()
                  .Unknown.has_value());
  const auto& rdp = methods[3]
                        .GetDetails()
                        .UserAccessMethodActiveDirectoryAccountDetails->GetPrivileges()[0]
                        .GetPrivilegeValue()
                        .SecurityPolicyPasswordCheckoutRDPPrivilege;
  ASSERT_TRUE(rdp.has_value());
  EXPECT_TRUE(rdp->GetAdminLevelPermissions());
  EXPECT_TRUE(rdp->HasRemoteAccessPermissions());
  EXPECT_TRUE(methods[4].GetDetails().UserAccessMethodDatabaseAccountDetails.has_value());
  EXPECT_EQ(methods[5].GetDetails().UserAccessMethodSecretDetails->GetPath()[1].GetName(),
            "databases");
  EXPECT_TRUE(
      methods[5].GetDetails().UserAccessMethodSecretDetails->GetPrivileges().GetSecretReveal());
  EXPECT_TRUE(methods[6].GetDetails().Unknown.has_value());

  // Only the vaulted server-account method grants the reveal.
  std::vector<bool> reveal;
  for (const auto& m : methods) reveal.push_back(HasRevealPasswordPrivilege(m));
  EXPECT_EQ(reveal, (std::vector<bool>{false, true, false, false, false, false, false}));
}

// Every proper prefix of `text` fails as malformed and leaves `T` empty.
template <class T>
void ExpectTruncationsFail(const std::string& text, size_t step) {
  for (size_t n = 0; n < text.size(); n += step) {
    T r;
    auto st = Unmarshal(std::string_view(text).substr(0, n), r);
    ASSERT_FALSE(st.has_value()) << n;
    ASSERT_TRUE(errors::Is(st.error(), ErrMalformedJSON())) << n << ": " << st.error().Message();
    ASSERT_EQ(Marshal(r).value_or("!"), Marshal(T{}).value_or("!")) << n;
  }
}

TEST(ResolutionAnswer, EveryTruncationFailsAndLeavesTheRecordEmpty) {
  const auto answer = nlohmann::json::parse(Fixture());
  const auto& result = answer["results"][0];
  // Each byte of one server and of the access methods with the richest
  // details; the whole answer at a stride (all of it is quadratic).
  ExpectTruncationsFail<Server>(result["servers"][0].dump(), 1);
  ExpectTruncationsFail<UserAccessMethod>(result["user_access_methods"][0].dump(), 1);
  ExpectTruncationsFail<UserAccessMethod>(result["user_access_methods"][1].dump(), 1);
  ExpectTruncationsFail<UserAccessMethod>(result["user_access_methods"][5].dump(), 1);
  ExpectTruncationsFail<ResolveResourceNamesResponse>(answer.dump(), 17);
}

}  // namespace
}  // namespace apiclient
