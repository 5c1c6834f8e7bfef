// The server agent's records: the token refresh with the server's facts,
// the sync answer, events, the account state report with the policies it
// receives, and the reveal format chosen by its discriminator.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/agent.h"
#include "apiclient/gen/cloud_info.h"
#include "apiclient/gen/server_account_state.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::kNoDataWritten;
using testutil::kZeroTime;
using testutil::Written;

constexpr const char* kEmptyRefresh =
    R"({"configuration":null,"hostname":"","machine":{"network":null},)"
    R"("os":{"arch":"","platform":"","platform_family":"","release":"","type":""}})";

TEST(RefreshServerTokenRequest, AnEmptyOneWritesItsFourKeys) {
  EXPECT_EQ(Written(RefreshServerTokenRequest{}), kEmptyRefresh);
  RefreshServerTokenRequest r;
  r.SetAltNames({}).SetServices({ServerListener{}.SetType("ssh").SetPort(0), ServerListener{}});
  r.SetMachine(Machine{}.SetNetwork(std::vector<Network>{Network{}.SetName("eth0")}));
  EXPECT_EQ(Written(r),
            R"({"alt_names":[],"configuration":null,"hostname":"",)"
            R"("machine":{"network":[{"addrs":null,"mac":"","name":"eth0"}]},)"
            R"("os":{"arch":"","platform":"","platform_family":"","release":"","type":""},)"
            R"("services":[{"port":0,"type":"ssh"},{"type":""}]})");
}

TEST(RefreshServerTokenRequest, LabelsAreAnOptionalMapReference) {
  RefreshServerTokenRequest r;
  EXPECT_FALSE(r.HasLabels());
  r.SetLabels(std::map<std::string, std::string>{});
  EXPECT_TRUE(r.HasLabels());
  EXPECT_NE(Written(r).find(R"("labels":{})"), std::string::npos) << Written(r);
  r.SetLabels(std::nullopt);
  EXPECT_TRUE(r.HasLabels());
  EXPECT_NE(Written(r).find(R"("labels":null)"), std::string::npos) << Written(r);
  auto read = CheckGolden<RefreshServerTokenRequest>(
      {R"({"hostname":"h","labels":{"env":"prod"},"configuration":{"a":[1,2.5,"x"]}})", "",
       R"({"configuration":{"a":[1,2.5,"x"]},"hostname":"h","labels":{"env":"prod"},)"
       R"("machine":{"network":null},)"
       R"("os":{"arch":"","platform":"","platform_family":"","release":"","type":""}})"});
  EXPECT_EQ(read.GetLabels().at("env"), "prod");
  CheckGolden<RefreshServerTokenRequest>({R"({"labels":null})", "", kEmptyRefresh});
}

TEST(RefreshServerTokenRequest, ACloudThatCannotBeWrittenFailsTheRequest) {
  RefreshServerTokenRequest r;
  r.SetCloud(CloudInfo{}.SetProvider("aws"));
  EXPECT_EQ(Written(r), kNoDataWritten);
  CloudInfoInstanceDetails details;
  ASSERT_TRUE(Unmarshal(R"({"vmid":"v"})", details));
  r.SetCloud(CloudInfo{}.SetProvider("azure").SetInstanceDetails(details));
  EXPECT_NE(Written(r).find(R"("cloud":{"instance_details":{"vmid":"v"},"provider":"azure"})"),
            std::string::npos)
      << Written(r);
}

TEST(RefreshServerTokenResponse, BadTimesAndTypesFailTheRead) {
  CheckGolden<RefreshServerTokenResponse>(
      {R"({"bearer_token":"t","refresh_by":"2026-01-02T03:04:05.25-07:00"})", "",
       R"({"bearer_token":"t","refresh_by":"2026-01-02T03:04:05.25-07:00"})"});
  for (const char* bad :
       {R"({"refresh_by":"tomorrow"})", R"({"refresh_by":1})", R"({"bearer_token":{}})"}) {
    RefreshServerTokenResponse r;
    EXPECT_FALSE(ErrorText(Unmarshal(bad, r)).empty()) << bad;
  }
}

TEST(ServerSync, NullableListsAreWrittenOnlyWhenPresent) {
  const Golden cases[] = {
      {"{}", "", R"({"options":null,"trusts":null})"},
      {R"({"trusts":[],"options":{}})", "", R"({"options":{},"trusts":[]})"},
      {R"({"users":[],"groups":null,"entitlements":[{"id":"e"}]})", "",
       R"({"entitlements":[{"attributes":null,"id":"e"}],"options":null,"trusts":null,"users":[]})"},
  };
  for (const Golden& g : cases) CheckGolden<ServerSyncResponse>(g);
  ServerSyncResponse r;
  ASSERT_TRUE(Unmarshal(R"({"users":[]})", r));
  EXPECT_TRUE(r.GetUsersOk().second);
  EXPECT_FALSE(r.GetGroupsOk().second);
  EXPECT_TRUE(r.GetTrustsOk().second);

  EXPECT_EQ(Written(ServerSyncRequest{}.SetProtocol("p")), R"({"protocol":"p"})");
  EXPECT_EQ(Written(ServerSyncRequest{}.SetProtocol("p").SetVersion("")),
            R"({"protocol":"p","version":""})");
}

TEST(ServerEvents, EventsDetailsAndTimes) {
  EXPECT_EQ(Written(ServerEventBatchRequest{}), R"({"events":null})");
  EXPECT_EQ(Written(ServerEventBatchRequest{}.SetEvents({})), R"({"events":[]})");
  EXPECT_EQ(Written(ServerEvent{}),
            std::string(R"({"details":{},"time":")") + kZeroTime + R"(","type":""})");
  EXPECT_EQ(Written(ServerSSHEventDetails{}.SetUser("")), R"({"user":""})");
  CheckGolden<ServerEventBatchRequest>(
      {R"({"events":[{"time":"2026-01-02T03:04:05Z","type":"login",)"
       R"("details":{"user":"u","from_addr":"10.0.0.1","cert_id":null}}]})",
       "",
       R"({"events":[{"details":{"from_addr":"10.0.0.1","user":"u"},)"
       R"("time":"2026-01-02T03:04:05Z","type":"login"}]})"});
  ServerEvent bad;
  EXPECT_FALSE(Unmarshal(R"({"time":"2026-01-02"})", bad));
}

TEST(ServerAccountState, RequestEntriesAndReportsWriteWhatIsPresent) {
  EXPECT_EQ(Written(ServerAccountStateRequest{}), "{}");
  EXPECT_EQ(Written(ServerAccountStateRequest{}.SetServerAccountState({}).SetSyncFullAccountPolicy(
                false)),
            R"({"server_account_state":[],"sync_full_account_policy":false})");
  EXPECT_EQ(Written(ServerAccountStateEntry{}), R"({"username":""})");
  EXPECT_EQ(Written(ServerAccountStateEntry{}.SetUsername("root")), R"({"username":"root"})");
  EXPECT_EQ(Written(PasswordActionReport{}.SetUsername("u")),
            R"({"account_id":"","password_id":"","password_rotated":false,"username":"u"})");
  EXPECT_EQ(Written(ServerAccountStateResponse{}), R"({"server_account_policies":null})");
  CheckGolden<ServerAccountStateResponse>(
      {R"({"server_account_policies":[]})", "", R"({"server_account_policies":[]})"});
  // A present but empty reveal format cannot be written.
  EXPECT_EQ(Written(ServerAccountStateRequest{}.SetRevealFormatOptions(RevealFormatOptions{})),
            kNoDataWritten);
}

constexpr const char* kPolicyKeys =
    R"("account_id":"a","password_id":"p","password_unmanaged":false,"username":"u")";

TEST(ServerAccountPolicy, AnAbsentANullAndAPresentPasswordAreKeptApart) {
  const std::string absent = std::string("{") + kPolicyKeys + "}";
  const std::string null_pw =
      R"({"account_id":"a","password":null,"password_id":"p","password_unmanaged":false,)"
      R"("username":"u"})";
  const std::string value =
      R"({"account_id":"a","password":{"formatted_password":{"edk":"k","encrypted_secret":"s",)"
      R"("envelope_format_type":"v1"},"password_format":"envelope"},"password_id":"p",)"
      R"("password_unmanaged":false,"username":"u"})";
  auto a = CheckGolden<ServerAccountPolicy>({absent.c_str(), "", absent.c_str()});
  EXPECT_FALSE(a.HasPassword());
  auto n = CheckGolden<ServerAccountPolicy>({null_pw.c_str(), "", null_pw.c_str()});
  EXPECT_TRUE(n.HasPassword());
  EXPECT_EQ(n.GetPasswordOk().first, nullptr);
  EXPECT_TRUE(n.GetPasswordOk().second);
  EXPECT_EQ(n.GetPassword().GetPasswordFormat(), "");
  auto v = CheckGolden<ServerAccountPolicy>({value.c_str(), "", value.c_str()});
  ASSERT_TRUE(v.HasPassword());
  constexpr const char* kForms[] = {"CryptFormattedPassword", "EnvelopeFormattedPassword"};
  EXPECT_EQ(Held(v.GetPassword().GetFormattedPassword(), kForms), "EnvelopeFormattedPassword");

  n.UnsetPassword();
  EXPECT_EQ(Written(n), absent);
  a.SetPasswordNil();
  EXPECT_EQ(Written(a), null_pw);
  a.UnsetPassword();
  EXPECT_EQ(Written(a), absent);
  // A password whose formatted password holds nothing fails the policy.
  a.SetPassword(ServerAccountPolicyPassword{}.SetPasswordFormat("crypt"));
  EXPECT_EQ(Written(a), kNoDataWritten);
}

constexpr const char* kRevealVariants[] = {"EnvelopeRevealFormatOptions",
                                           "LinuxCryptRevealFormatOptions"};

TEST(RevealFormatOptions, TheDiscriminatorPicksTheVariantAndIsKeptAsRead) {
  struct Case {
    Golden g;
    const char* held;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{R"({"reveal_format_type":"crypt"})", "", R"({"reveal_format_type":"crypt"})"},
            "LinuxCryptRevealFormatOptions"},
           {{R"({"reveal_format_type":"LinuxCryptRevealFormatOptions"})", "",
             R"({"reveal_format_type":"LinuxCryptRevealFormatOptions"})"},
            "LinuxCryptRevealFormatOptions"},
           {{R"({"reveal_format_type":"envelope","envelope_type":"t","public_key":"k","x":1})", "",
             R"({"envelope_type":"t","public_key":"k","reveal_format_type":"envelope"})"},
            "EnvelopeRevealFormatOptions"},
           {{R"({"reveal_format_type":"EnvelopeRevealFormatOptions"})", "",
             R"({"envelope_type":"","public_key":"","reveal_format_type":)"
             R"("EnvelopeRevealFormatOptions"})"},
            "EnvelopeRevealFormatOptions"},
           {{R"({"reveal_format_type":"Crypt","n":1})", "",
             R"({"n":1,"reveal_format_type":"Crypt"})"},
            "Unknown"},
           {{R"({"reveal_format_type":2})", "", R"({"reveal_format_type":2})"}, "Unknown"},
           {{R"({"envelope_type":"t"})", "", R"({"envelope_type":"t"})"}, "Unknown"},
           {{R"({"reveal_format_type":"envelope","public_key":5})",
             "failed to unmarshal RevealFormatOptions as EnvelopeRevealFormatOptions: json: "
             "cannot unmarshal*",
             kNoDataWritten},
            ""},
           {{R"([{"reveal_format_type":"crypt"}])",
             "failed to unmarshal JSON into map for the discriminator lookup", kNoDataWritten},
            ""},
           {{"null", "", kNoDataWritten}, ""},
       }) {
    auto v = CheckGolden<RevealFormatOptions>(c.g);
    EXPECT_EQ(Held(v, kRevealVariants), c.held) << c.g.input;
  }
  // A variant built without its discriminator reads back as Unknown.
  RevealFormatOptions built;
  built.EnvelopeRevealFormatOptions = EnvelopeRevealFormatOptions{}.SetPublicKey("k");
  built.LinuxCryptRevealFormatOptions =
      LinuxCryptRevealFormatOptions{}.SetRevealFormatType("crypt");
  const std::string out = Written(built);  // the envelope wins
  EXPECT_EQ(out, R"({"envelope_type":"","public_key":"k","reveal_format_type":""})");
  auto back = CheckGolden<RevealFormatOptions>({out.c_str(), "", out.c_str()});
  EXPECT_EQ(Held(back, kRevealVariants), "Unknown");
}

}  // namespace
}  // namespace apiclient
