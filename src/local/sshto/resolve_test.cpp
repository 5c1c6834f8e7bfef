// The SSH road's resolution against the loopback fake service: lookups,
// the access method and its conditions, the connection information, and
// how failures reach the caller.
#include "local/sshto/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/sdk/errors.h"
#include "local/resolver/resolver.h"
#include "local/resolver/resolver_test_util.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "local/uamutil/uamutil.h"
#include "testing/scoped_env.h"

namespace local::sshto {
namespace {

using uamutil::testsupport::RecordingLauncher;
using uamutil::testsupport::ScopedActivities;
using uamutil::testsupport::ScriptedActivities;

constexpr char kConnectionInfo[] = "/v1/teams/acme/connection_info";
constexpr char kAccessRequests[] = "/v1/teams/acme/access_requests";

// Belongs to s1, the id that Target gives to web-1, so it counts as a method of the target and not
// of the bastion.
const std::string kRootMethod =
    R"({"identity":"root","access_credential":"ssh-certificate","server_id":"s1",)"
    R"("rule_ids":["r1"],"resource_status":"available"})";

// The service names the user svc for the bastion and none for web-1, so a test can tell the users
// typed in the names from those in the answer.
const std::string kTwoHops = R"({"hops":[
    {"type":"ssh","hop_details":{"address":"bastion-1","credential_key":"c-b"}},
    {"type":"ssh","hop_details":{"address":"web-1"}}],
  "credentials":{"c-b":{"type":"ssh","ssh_user_name":"svc","details":{"username":"svc"}}}})";

// Each test starts with a known bastion b1 and a known target s1 that offers the root method; a
// test that needs other methods calls Target again before it runs the resolution.
class SSHResolveTest : public resolver::testsupport::ResolveService {
 protected:
  void SetUp() override {
    ResolveService::SetUp();
    OnName("bastion-1", {200,
                         Result("bastion-1", "[" + ServerJSON("b1", "bastion-1") + "]"),
                         {{"Cache-Control", "no-store"}}});
    Target("[" + kRootMethod + "]");
  }
  void Target(const std::string& methods) {
    // no-store forbids keeping the answer, so a second Target call within one test is what the
    // next lookup sees.
    OnName("web-1", {200,
                     Result("web-1", "[" + ServerJSON("s1", "web-1") + "]", methods),
                     {{"Cache-Control", "no-store"}}});
  }
  // Goes through the bastion with a user of its own, ops, different from alice on the target, so
  // mixed-up users would show. The request options are null, which Resolve allows.
  errors::Result<client::sdk::ConnectionInfo> Run(
      std::string target = "alice@web-1",
      std::optional<client::sdk::UserAccessMethod> pre = std::nullopt) {
    return Resolve(c_, client_, target, {"ops@bastion-1"}, std::move(pre), nullptr, launcher_);
  }
  // Counts exact path matches among the recorded requests. A result of 0 proves that a step was
  // never reached, which the returned error alone cannot show.
  size_t Count(const std::string& path) {
    auto all = Requests();
    return std::ranges::count_if(all, [&](const Seen& s) { return s.path == path; });
  }

  // Must be declared before installed_: members are initialised in declaration order, and
  // installed_ takes this pointer.
  std::shared_ptr<ScriptedActivities> user_ = std::make_shared<ScriptedActivities>();
  ScopedActivities installed_{user_};
  RecordingLauncher launcher_;
};

TEST_F(SSHResolveTest, ConnectionInfoCarriesTheMethodAndTheNamesUsers) {
  Answers(kConnectionInfo, {{200, kTwoHops}});
  auto info = Run();
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->ChosenUserAccessMethod);
  EXPECT_EQ(info->ChosenUserAccessMethod->Identity, "root");
  ASSERT_EQ(info->Hops->size(), 2u);
  // The service answered plain web-1; the user typed in the target is put in front.
  EXPECT_EQ((*info->Hops)[1].GetAddress(), "alice@web-1");
  auto cred = info->GetSSHConnectionCred("c-b");
  ASSERT_TRUE(cred);
  // The ops of ops@bastion-1 replaces the svc that the service sent.
  EXPECT_EQ(cred->SSHUserName, "ops");

  const std::string body = Last().body;
  // Known servers go out by id, bastion first and target last, the same order as the hops in the
  // answer.
  EXPECT_NE(body.find(R"("targets":[{"id":"b1"},{"id":"s1"}])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("connection_type":"ssh")"), std::string::npos) << body;
  // Methods are keyed by server id, so the choice is tied to s1.
  EXPECT_NE(body.find(R"("user_access_methods":{"s1":{"identity":"root")"), std::string::npos)
      << body;
}

TEST_F(SSHResolveTest, FailuresNestUnderResolvingHosts) {
  // The bastion still resolves here; one name that fails is enough to fail the whole step. The
  // service's own message ends up last, behind the prefix of each layer.
  OnName("down", {503, R"({"type":"unavailable","code":503,"message":"try later"})"});
  auto info = Run("down");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "resolving hosts: bulk target resolution: resolving name: try later");

  // Both names resolve again, so this failure comes from the request for hops and has a different
  // inner prefix.
  Answers(kConnectionInfo, {{500, R"({"type":"internal","code":500,"message":"boom"})"}});
  info = Run();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "resolving hosts: connection info: boom");

  // A successful answer with an empty list passes getConnectionInfo and is stopped only by the hop
  // check in Resolve, hence no "resolving hosts" in the message.
  Answers(kConnectionInfo, {{200, R"({"hops":[]})"}});
  info = Run();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "resolved.Hops contained zero entries");

  // The server is right but the identity is not among its methods, as when a choice made earlier
  // has since been withdrawn.
  client::sdk::UserAccessMethod gone;
  gone.Identity = "nobody";
  gone.ServerID = "s1";
  info = Run("alice@web-1", gone);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "resolving hosts: the selected user access method is no longer valid");
  // The text is prefixed, yet the sentinel can still be found through the wrapping.
  EXPECT_TRUE(errors::Is(info.error(), resolver::ErrInvalidUserAccessMethod()));
}

TEST_F(SSHResolveTest, PendingAccessRequestAndCheckoutComeBackBare) {
  // Two conditions are unmet, the access request first and MFA second. The pending request has to
  // end the run before the second one starts.
  Target(R"([{"identity":"root","access_credential":"ssh-certificate","server_id":"s1",
              "resource_status":"available","conditionals":[
                {"type":"access_request","condition_is_met":false,"access_request_type_id":"t"},
                {"type":"mfa","condition_is_met":false}]}])");
  Answers(kAccessRequests, {{200, R"({"access_request_id":"ar-1"})"}});
  auto info = Run();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "access conditions not met: access request sent");
  auto pending = client::sdk::AsConditionalError(info.error());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->AccessRequest.AccessRequestID, "ar-1");
  // One request is sent, no hops are asked for, and no browser opens although MFA is unmet too.
  EXPECT_EQ(Count(kAccessRequests), 1u);
  EXPECT_EQ(Count(kConnectionInfo), 0u);
  EXPECT_TRUE(launcher_.Opened().empty());

  // Replaces the methods of s1, so the second run meets a checkout objection instead of a
  // condition.
  Target(R"([{"identity":"root","access_credential":"ssh-certificate","server_id":"s1",
              "resource_status":"checked_out_by_other_user"}])");
  info = Run();
  ASSERT_FALSE(info);
  EXPECT_TRUE(uamutil::AsCheckoutError(info.error()));
  EXPECT_TRUE(info.error().Message().starts_with("access conditions not met: account: \"root\""))
      << info.error().Message();
}

TEST_F(SSHResolveTest, WorkloadNeedsAMethodOnKnownServersOnly) {
  // With this variable set the run counts as a workload; the guard limits it to this test so that
  // the others keep the interactive flow.
  vdktest::ScopedEnv workload("HXV_TOKEN", "token");
  // The server is still known but offers no method, which is the case that a workload is refused.
  Target("[]");
  auto info = Run();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "no user access method is available for this server; ensure an access method is "
            "configured for your account");
  // The refusal comes before the service is asked for hops.
  EXPECT_EQ(Count(kConnectionInfo), 0u);

  Answers(kConnectionInfo, {{200, kTwoHops}});
  // A bare address has no server record, so the missing method is no obstacle. It goes out as a
  // hostname instead of an id, and the answer carries no chosen method.
  info = Resolve(c_, client_, "10.9.9.9", {}, std::nullopt, nullptr, launcher_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_FALSE(info->ChosenUserAccessMethod);
  EXPECT_NE(Last().body.find(R"("targets":[{"hostname":"10.9.9.9"}])"), std::string::npos)
      << Last().body;
}

TEST_F(SSHResolveTest, TheClientsTimeLimitEndsThePrompt) {
  client::sdk::Options opts;
  opts.TLSUseBundledCAs = false;
  // The limit must outlast the resolution before the prompt, which a busy
  // machine can stretch past a second; the prompt never answers.
  opts.ClientTimeout = std::chrono::seconds(5);
  auto made = client::sdk::NewTeamClient(
      "acme", server_.BaseURL() + "/v1",
      {client::sdk::WithTokenSource(client::sdk::NewStaticTokenSource("tok"))}, opts);
  ASSERT_TRUE(made);
  // The factory replaced below is a member of the concrete client, so the pointer to the interface
  // is cast down first.
  auto rc = std::dynamic_pointer_cast<client::sdk::remoteClient>(*made);
  // The new factory trusts the fake service's own certificate. opts is passed again so that the
  // short time limit applies to these requests as well.
  rc->zdqClientFactory = client::sdk::NewZDQClientFactory(
      rc->url,
      {apiclient::WithTeam("acme"), apiclient::WithOAuth2TokenSource(rc->tokenSource),
       apiclient::WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM()))},
      opts);
  // Two entries leave a choice to be made, which brings up the prompt; with no answer coming, only
  // the deadline can end it.
  Target("[" + kRootMethod + "," + kRootMethod + "]");
  user_->never_answer = true;
  auto info = Resolve(c_, rc, "web-1", {}, std::nullopt, nullptr, launcher_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "resolving hosts: while building user access methods: request for user access "
            "method timed out");
}

}  // namespace
}  // namespace local::sshto
