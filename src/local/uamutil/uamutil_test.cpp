// Access-method choice and conditions against the loopback fake service,
// with scripted Activities and a recording browser launcher.
#include "local/uamutil/uamutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client/sdk/errors.h"
#include "client/sdk/fake_service_test_util.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "testing/scoped_env.h"
#include "vdk/interaction/noninteractive.h"

namespace local::uamutil {
namespace {

using client::sdk::UserAccessConditional;
using client::sdk::UserAccessMethod;
using testsupport::RecordingLauncher;
using testsupport::ScopedActivities;
using testsupport::ScriptedActivities;

// These paths serve twice: as keys for the scripted answers and as the values Count compares with,
// so they must equal the paths the client requests.
constexpr char kAccessRequests[] = "/v1/teams/acme/access_requests";
constexpr char kMFAApprovals[] = "/v1/teams/acme/mfa_approvals";
// Appended to the fake server's base URL in AnswerMFA to form the polling address.
constexpr char kPoll[] = "/v1/mfa/poll/m-1";

// With the default empty type_id a condition never leads to an access request, even when its type
// is access_request.
UserAccessConditional Cond(std::string_view type, bool met, std::string type_id = "") {
  UserAccessConditional c;
  c.Type = client::sdk::ConditionType(std::string(type));
  c.ConditionIsMet = met;
  c.AccessRequestTypeID = std::move(type_id);
  return c;
}

// Builds a method that passes the checkout test and logs in with a certificate, so a test's
// outcome depends on the conditions it supplies. The server argument matters to the mismatch case,
// which needs a method from elsewhere.
UserAccessMethod Method(std::vector<UserAccessConditional> conds, std::string server = "srv-1") {
  UserAccessMethod m;
  m.Identity = "root";
  m.AccessCredential = apiclient::AccessCredentialType("ssh-certificate");
  m.ServerID = std::move(server);
  m.RuleIDs = std::vector<std::string>{"rule-1"};
  m.Conditionals = std::move(conds);
  m.ResourceStatus = "available";
  return m;
}

// Each test gets its own scripted user, installed for the whole process while the fixture lives,
// and a launcher that records pages without opening them.
class UAMUtilTest : public client::sdk::testsupport::FakeServiceTest {
 protected:
  // The count covers the whole test so far, so a test with several stages must compare against an
  // earlier count or expect the running total. The path must match exactly.
  size_t Count(const std::string& path) {
    auto all = Requests();
    return std::ranges::count_if(all, [&](const Seen& s) { return s.path == path; });
  }
  // Makes a fresh utility per call; a test passes its own context when the deadline matters.
  std::unique_ptr<UAMUtils> Utils(ctx::Context c = {}) { return NewUAMUtils(c, client_); }
  // Scripts both halves of an approval: the creation answer, and the states that polling then
  // reports in order. The polling URL is assembled at run time because it has to lead back to this
  // fake server.
  void AnswerMFA(std::deque<Answer> polls) {
    Answers(kMFAApprovals,
            {{200, R"({"mfa_id":"m-1","redirect_url":"https://idp.example/approve?id=m-1",)"
                   R"("polling_url":")" +
                       server_.BaseURL() + kPoll + R"("})"}});
    Answers(kPoll, std::move(polls));
  }

  std::shared_ptr<ScriptedActivities> user_ = std::make_shared<ScriptedActivities>();
  // Must stay declared after user_, since members are initialised in declaration order and this
  // one copies that pointer.
  ScopedActivities installed_{user_};
  RecordingLauncher launcher_;
};

// Runs each status through both rule columns. The identity contains a quotation mark, so the
// expected texts also pin the escaping done by %q: ro"ot appears as "ro\"ot".
TEST(CheckoutObjection, TableForBothRecordFamilies) {
  auto now = timestamp::Now();
  // CheckoutObjection reads the clock itself, so the expiries sit a full minute to either side to
  // keep the time the test takes from changing the result.
  auto past = now.Add(-std::chrono::minutes(1));
  auto future = now.Add(std::chrono::minutes(1));
  const std::string expired =
      "checkout expired for account: \"ro\\\"ot\", please check the account back in to regain "
      "access";
  const std::string unavailable =
      "account: \"ro\\\"ot\" is unavailable, please try again later or contact administrator for "
      "assistance";
  const std::string other =
      "account: \"ro\\\"ot\" is currently checked out by another user, please try again later or "
      "contact administrator for assistance";
  // The columns differ for unmanaged and password_not_rotated, which object for generated records
  // alone. The last two rows show that an empty or unknown status is let through.
  struct Case {
    std::string status;
    std::optional<timestamp::Time> expires;
    std::string client, generated;  // "" = no objection
  } cases[] = {
      {"available", {}, "", ""},
      {"checked_out", past, expired, expired},
      {"checked_out", future, "", ""},
      {"checked_out", std::nullopt, "", ""},
      {"unavailable", {}, unavailable, unavailable},
      {"unmanaged", {}, "", unavailable},
      {"password_not_rotated", {}, "", unavailable},
      {"checked_out_by_other_user", {}, other, other},
      {"", {}, "", ""},
      {"something_new", {}, "", ""},
  };
  for (const auto& c : cases) {
    for (bool generated : {false, true}) {
      auto got = detail::CheckoutObjection(c.status, c.expires, "ro\"ot", generated);
      const std::string& want = generated ? c.generated : c.client;
      if (want.empty()) {
        EXPECT_FALSE(got) << c.status << " generated=" << generated;
        continue;
      }
      ASSERT_TRUE(got) << c.status << " generated=" << generated;
      EXPECT_EQ(got->Message(), want);
      // Callers may add context to the error, so the checkout type has to be found beneath a
      // wrapper as well.
      EXPECT_TRUE(AsCheckoutError(errors::Errorf("outer: %w", *got))) << "findable when wrapped";
    }
  }
}

// Covers the precedence of an access request over MFA and follows the request from its body to the
// notice and the returned error.
TEST_F(UAMUtilTest, OneUnmetAccessRequestFilesExactlyOneRequestAndNoMFA) {
  Answers(kAccessRequests, {{200, R"({"access_request_id":"ar-9"})"}});
  AnswerMFA({{200, R"({"state":"VALID"})"}});
  // Of the four conditions one counts: the gateway and the MFA have no type id and art-met is
  // already met, which leaves art-1 as the single id. The order of the conditions does not matter.
  auto m = Method({Cond("gateway", false), Cond("access_request", false, "art-1"),
                   Cond("mfa", false), Cond("access_request", true, "art-met")});
  auto st = Utils()->CheckUserAccessMethodConditionals(m, "web-1", launcher_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "access request sent");
  // Wraps the error before looking for the pending type, because the type must survive the context
  // a caller adds.
  auto pending =
      client::sdk::AsConditionalError(errors::Errorf("access conditions not met: %w", st.error()));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->AccessRequest.Status, "In Progress");
  EXPECT_EQ(pending->AccessRequest.AccessRequestID, "ar-9");
  ASSERT_EQ(Count(kAccessRequests), 1u);
  // A certificate login is filed against the server itself, so the type is server and no identity
  // appears; compare the vaulted password in the MFA test below.
  EXPECT_EQ(Last().body,
            R"({"request_type_id":"art-1","resource_id":"srv-1","resource_type":"server",)"
            R"("rule_ids":["rule-1"]})");
  // The MFA condition is unmet too, and its endpoint would have answered, so a count of zero shows
  // that the step was never taken.
  EXPECT_EQ(Count(kMFAApprovals), 0u);
  EXPECT_TRUE(launcher_.Opened().empty());
  ASSERT_EQ(user_->Notices().size(), 1u);
  EXPECT_EQ(user_->Notices()[0].request_id, "ar-9");
  EXPECT_EQ(user_->Notices()[0].resource_name, "web-1");
}

// Shows that the request id reaches the caller even when the user cannot be told about it.
TEST_F(UAMUtilTest, PendingNoticeThatCannotBeShownIsOnlyLogged) {
  // Replaces the fixture's scripted user for this test; when the scope ends the guard puts that
  // user back before the fixture removes it.
  ScopedActivities non_interactive(vdk::interaction::NewNonInteractive());
  Answers(kAccessRequests, {{200, R"({"access_request_id":"ar-2"})"}});
  auto st = Utils()->CheckUserAccessMethodConditionals(
      Method({Cond("access_request", false, "art-1")}), "web-1", launcher_);
  ASSERT_FALSE(st);
  ASSERT_TRUE(client::sdk::AsConditionalError(st.error()));
  EXPECT_EQ(client::sdk::AsConditionalError(st.error())->AccessRequest.AccessRequestID, "ar-2");
}

// Groups the cases that must end without any traffic, whether they succeed or fail.
TEST_F(UAMUtilTest, OutcomesThatFileNothing) {
  // Both endpoints are ready to answer, so a request sent by mistake would be served normally. The
  // empty request list at the end is what catches it.
  Answers(kAccessRequests, {{200, R"({"access_request_id":"ar-1"})"}});
  AnswerMFA({{200, R"({"state":"VALID"})"}});
  struct Case {
    const char* name;
    UserAccessMethod m;
    std::string error;  // "" = settled
  } cases[] = {
      {"two unmet access requests",
       Method({Cond("access_request", false, "a"), Cond("access_request", false, "b")}),
       "multiple access request options encountered, failed to process"},
      {"access request without a type id", Method({Cond("access_request", false)}), ""},
      {"met MFA", Method({Cond("mfa", true)}), ""},
      {"only gateways",
       Method({Cond("gateway", false), Cond("gateway_with_session_recording", false)}), ""},
      {"no conditions", Method({}), ""},
  };
  cases[0].m.ResourceStatus = "available";
  // The fixture stays the same for all cases, so traffic from any one of them would still be
  // visible after the loop.
  for (auto& c : cases) {
    auto st = Utils()->CheckUserAccessMethodConditionals(c.m, "web-1", launcher_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      // The two-request case is the single row with an error, which is why this check can name one
      // sentinel for the whole branch.
      EXPECT_TRUE(errors::Is(st.error(), ErrUserAccessMethodMultipleAccessRequests()));
    }
  }
  // The condition alone would file a request for art-1; the checkout state has to stop it first.
  auto checked_out = Method({Cond("access_request", false, "art-1")});
  checked_out.ResourceStatus = "checked_out_by_other_user";
  auto st = Utils()->CheckUserAccessMethodConditionals(checked_out, "web-1", launcher_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(AsCheckoutError(st.error()));
  EXPECT_TRUE(Requests().empty()) << "nothing reached the service";
}

// The service's message field must appear after the fixed prefix, and the user must not be told of
// a pending request that does not exist.
TEST_F(UAMUtilTest, RefusedAccessRequestNamesTheCause) {
  Answers(kAccessRequests, {{403, R"({"type":"forbidden","code":403,"message":"not allowed"})"}});
  auto st = Utils()->CheckUserAccessMethodConditionals(
      Method({Cond("access_request", false, "art-1")}), "web-1", launcher_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error sending access request: not allowed");
  EXPECT_TRUE(user_->Notices().empty());
}

// Follows a successful approval: create it, open the page once, then poll through IN_PROGRESS to
// VALID, which makes two polls.
TEST_F(UAMUtilTest, MFAIsApprovedInTheBrowserAndPolledUntilValid) {
  AnswerMFA({{200, R"({"state":"IN_PROGRESS"})"}, {200, R"({"state":"VALID"})"}});
  // The met condition is skipped and the search stops at the second, so the third unmet MFA causes
  // no approval of its own.
  auto m = Method({Cond("mfa", true), Cond("mfa", false), Cond("mfa", false)});
  // With a vaulted password the resource becomes the server account, so the body below carries the
  // identity root and the type server_account_password_login.
  m.AccessCredential = apiclient::AccessCredentialType("encrypted-ssh-password");
  ASSERT_TRUE(Utils()->CheckUserAccessMethodConditionals(m, "web-1", launcher_));
  EXPECT_EQ(launcher_.Opened(), std::vector<std::string>{"https://idp.example/approve?id=m-1"});
  EXPECT_EQ(Count(kMFAApprovals), 1u) << "only the first unmet MFA condition";
  EXPECT_EQ(Count(kPoll), 2u);
  auto all = Requests();
  // The last request is a poll, so the creation has to be searched for by its path.
  auto create = std::ranges::find_if(all, [](const Seen& s) { return s.path == kMFAApprovals; });
  EXPECT_EQ(create->body,
            R"({"identity":"root","resource_id":"srv-1",)"
            R"("resource_type":"server_account_password_login","rule_ids":["rule-1"]})");
}

// Takes one unmet MFA condition through four endings: an invalid state, an expired one, a browser
// that cannot open and a deadline that runs out.
TEST_F(UAMUtilTest, MFAFailures) {
  auto m = Method({Cond("mfa", false)});
  AnswerMFA({{200, R"({"state":"INVALID"})"}});
  auto st = Utils()->CheckUserAccessMethodConditionals(m, "web-1", launcher_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encountered invalid state in MFA approval request, try again");

  // The endpoints are scripted anew, so this stage starts with its own approval and the state
  // EXPIRED.
  AnswerMFA({{200, R"({"state":"EXPIRED"})"}});
  st = Utils()->CheckUserAccessMethodConditionals(m, "web-1", launcher_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encountered unexpected state: EXPIRED in MFA approval request");

  // The real launcher with the browser switched off, as without a terminal.
  vdktest::ScopedEnv off("VDK_NO_BROWSER", "true");
  // The earlier stages have polled already, so the check that no wait began compares with this
  // number and not with zero.
  size_t polls = Count(kPoll);
  st = Utils()->CheckUserAccessMethodConditionals(m, "web-1",
                                                  local::browserlauncher::DefaultBrowserLauncher());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to open default browser: not launching browser as VDK_NO_BROWSER is set\n\n"
            "Please open this URL in your browser to authenticate with MFA, and then retry:\n\n"
            "    https://idp.example/approve?id=m-1\n\n");
  EXPECT_EQ(Count(kPoll), polls) << "no wait without the browser";

  // The wait ends with the utility's context.
  AnswerMFA({{200, R"({"state":"IN_PROGRESS"})"}});
  // The one scripted state is IN_PROGRESS, so the approval is never reported as valid and the 300
  // ms limit has to end the wait.
  auto [c, cancel] = ctx::WithTimeout({}, std::chrono::milliseconds(300));
  st = Utils(c)->CheckUserAccessMethodConditionals(m, "web-1", launcher_);
  // Cancelled after the call has returned, so that the error tested below comes from the deadline
  // and not from this cancellation.
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::DeadlineExceeded())) << st.error().Message();
}

// Walks one utility through the outcomes of a selection: an empty list, nothing left after
// filtering, a choice, a method of another server and a user who cancels.
TEST_F(UAMUtilTest, SelectionKeepsFilteredMethodsAndChecksTheServer) {
  client::sdk::Server server;
  server.ID = "srv-1";
  server.Hostname = "web-1";
  auto utils = Utils();

  // The null filter plays no part here, since an empty list returns before any filtering.
  auto none = utils->SelectUserAccessMethod(server, {}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(user_->Offers().empty()) << "nothing asked";

  // An RDP credential under the SSH filter leaves nothing to offer, which must be an error and not
  // the empty result seen above.
  auto rdp = Method({});
  rdp.AccessCredential = apiclient::AccessCredentialType("rdp-broker-certificate");
  auto refused =
      utils->SelectUserAccessMethod(server, {rdp}, vdk::interaction::SSHUserAccessMethods);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no compatible access methods for \"web-1\"");

  auto ssh = Method({});
  ssh.Identity = "deploy";
  // Position 0 is the RDP method in the list passed in but deploy in the filtered one, so getting
  // deploy proves that the filter ran before the question.
  user_->choose = 0;
  auto chosen =
      utils->SelectUserAccessMethod(server, {rdp, ssh}, vdk::interaction::SSHUserAccessMethods);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ((*chosen)->Identity, "deploy");
  // One offer in total also shows that the two earlier calls returned without asking the user.
  ASSERT_EQ(user_->Offers().size(), 1u);
  EXPECT_EQ(user_->Offers()[0].count, 1u) << "only the kept methods are offered";
  EXPECT_EQ(user_->Offers()[0].resource_name, "web-1");

  // The null filter keeps this method, so it is offered and chosen, and the comparison of srv-2
  // with srv-1 fails after the answer.
  auto elsewhere = Method({}, "srv-2");
  auto mismatch = utils->SelectUserAccessMethod(server, {elsewhere}, nullptr);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(
      mismatch.error().Message().starts_with("server id mismatch between the last server listed ("))
      << mismatch.error().Message();
  // The quotation marks are part of the search because the message shows both records as JSON.
  EXPECT_NE(mismatch.error().Message().find("\"srv-2\""), std::string::npos);

  // The script lets this error win over choose, so the method on offer is not returned and the
  // error has to come back unchanged.
  user_->choose_error = errors::New("action cancelled by user");
  auto cancelled = utils->SelectUserAccessMethod(server, {ssh}, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "action cancelled by user");
}

// ---- generated records ----

apiclient::UserAccessConditional GenCond(std::string type, std::optional<bool> met,
                                         std::optional<std::string> type_id = std::nullopt) {
  apiclient::UserAccessConditional c;
  c.Type = apiclient::UserAccessConditionalType(std::move(type));
  // Stays unset when met is nullopt; ConditionsOf then reads it as not met.
  c.ConditionIsMet = met;
  c.AccessRequestTypeId = std::move(type_id);
  return c;
}

// Server details together with an encrypted password make this a vaulted server account, the one
// kind of server method that uamResourceTypeAndID can name. Tests change the details or the
// credential to reach the other branches.
apiclient::UserAccessMethod GenMethod(std::vector<apiclient::UserAccessConditional> conds) {
  apiclient::UserAccessMethod m;
  m.Identity = "admin";
  m.AccessCredential = "encrypted-ssh-password";
  m.ResourceStatus = "available";
  m.RuleIds = std::vector<std::string>{"r1"};
  m.Conditionals = std::move(conds);
  apiclient::UserAccessMethodDetails d;
  d.UserAccessMethodServerDetails.emplace();
  d.UserAccessMethodServerDetails->ServerId = "srv-7";
  m.Details = d;
  return m;
}

// Each variant changes one part of the same base method, so the result can be traced to that part.
TEST(ResourceTypeAndID, ByTheMethodsDetails) {
  auto server = GenMethod({});
  auto ad = GenMethod({});
  ad.Details = apiclient::UserAccessMethodDetails{};
  ad.Details->UserAccessMethodActiveDirectoryAccountDetails.emplace();
  ad.Details->UserAccessMethodActiveDirectoryAccountDetails->AccountId = "ad-1";
  auto service = GenMethod({});
  service.Details = apiclient::UserAccessMethodDetails{};
  service.Details->UserAccessMethodServiceAccountDetails.emplace();
  service.Details->UserAccessMethodServiceAccountDetails->AccountId = "sa-1";
  auto nil = GenMethod({});
  nil.Details.reset();
  // Keeps the server details and changes the credential, which shows that the details alone do not
  // make a server account.
  auto cert = GenMethod({});
  cert.AccessCredential = "ssh-certificate";
  // Secrets are refused here because SelectUserAccessMethodForSecret names them itself and never
  // calls this function.
  auto secret = GenMethod({});
  secret.Details = apiclient::UserAccessMethodDetails{};
  secret.Details->UserAccessMethodSecretDetails.emplace();

  // The account rows expect an empty identity although the method's own is admin, since the
  // account id is enough to name them.
  struct Case {
    const char* name;
    apiclient::UserAccessMethod m;
    std::string type, id, identity, error;
  } cases[] = {
      {"vaulted server account", server, "server_account_password_login", "srv-7", "admin", ""},
      {"active directory", ad, "active_directory_account", "ad-1", "", ""},
      {"service account", service, "service_account", "sa-1", "", ""},
      {"no details", nil, "", "", "", "UAM details are nil for identity \"admin\""},
      {"server certificate", cert, "", "", "",
       "unsupported UAM details type for identity \"admin\""},
      {"secret", secret, "", "", "", "unsupported UAM details type for identity \"admin\""},
  };
  for (const auto& c : cases) {
    auto got = detail::uamResourceTypeAndID(c.m);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Type, c.type) << c.name;
    EXPECT_EQ(got->ID, c.id) << c.name;
    EXPECT_EQ(got->Identity, c.identity) << c.name;
  }
}

TEST_F(UAMUtilTest, GeneratedRecordsFileWithTheirOptionsAndRefuseUnmanaged) {
  Answers(kAccessRequests, {{200, R"({"access_request_id":"ar-3"})"}});
  // The request condition leaves its met flag unset and the MFA condition is unmet as well; the
  // result is one request for art-1 and no approval.
  auto m = GenMethod({GenCond("access_request", std::nullopt, "art-1"), GenCond("mfa", false)});
  auto st = Utils()->CheckUserAccessMethodConditionalsForGeneratedRecords(
      m, "web-7", launcher_, {client::sdk::WithServerAccountAction("reveal_credentials")});
  ASSERT_FALSE(st);
  ASSERT_TRUE(client::sdk::AsConditionalError(st.error())) << st.error().Message();
  EXPECT_EQ(Count(kAccessRequests), 1u) << "an absent met flag counts as unmet";
  // The option passed in adds server_account_action to the body; the other fields come from the
  // method and its details.
  EXPECT_EQ(Last().body, R"({"identity":"admin","request_type_id":"art-1","resource_id":"srv-7",)"
                         R"("resource_type":"server_account_password_login","rule_ids":["r1"],)"
                         R"("server_account_action":"reveal_credentials"})");

  // The unmet condition would file a second request, so the count checked further down also shows
  // that the unmanaged status came first.
  auto unmanaged = GenMethod({GenCond("access_request", false, "art-1")});
  unmanaged.ResourceStatus = "unmanaged";
  st = Utils()->CheckUserAccessMethodConditionalsForGeneratedRecords(unmanaged, "web-7", launcher_,
                                                                     {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(AsCheckoutError(st.error()));

  // An MFA condition makes Settle ask for the resource's name, and that fails before the approval
  // is created.
  auto no_details = GenMethod({GenCond("mfa", false)});
  no_details.Details.reset();
  st = Utils()->CheckUserAccessMethodConditionalsForGeneratedRecords(no_details, "web-7", launcher_,
                                                                     {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "UAM details are nil for identity \"admin\"");
  // Still the one request from the first call; neither of the later calls reached the service.
  EXPECT_EQ(Count(kAccessRequests), 1u);
  EXPECT_EQ(Count(kMFAApprovals), 0u);
  // Without any condition to settle the details are never examined.
  EXPECT_TRUE(Utils()->CheckUserAccessMethodConditionalsForGeneratedRecords(
      [&] {
        // With an empty condition list the step is kNone, so the missing details cause no error.
        auto plain = GenMethod({});
        plain.Details.reset();
        return plain;
      }(),
      "web-7", launcher_, {}));
}

// Replaces the server details that GenMethod set, leaving a method that describes a secret and
// nothing else.
apiclient::UserAccessMethod SecretMethod(std::vector<apiclient::UserAccessConditional> conds) {
  auto m = GenMethod(std::move(conds));
  m.Details = apiclient::UserAccessMethodDetails{};
  m.Details->UserAccessMethodSecretDetails.emplace();
  m.Details->UserAccessMethodSecretDetails->SecretId = "sec-1";
  m.Details->UserAccessMethodSecretDetails->SecretName = "db-password";
  return m;
}

// Covers the secret's path, which builds its own resource name and adds the scope. All stages
// share one fake service, so the counts carry over from one to the next.
TEST_F(UAMUtilTest, SecretRequestsNameTheSecretAndItsScope) {
  Answers(kAccessRequests, {{200, R"({"access_request_id":"ar-5"})"}});
  SecretScope scope;
  scope.ResourceGroup.Id = "rg-1";
  scope.Project.Id = "pr-1";
  auto st = Utils()->SelectUserAccessMethodForSecret(
      {SecretMethod({GenCond("access_request", false, "art-1")})}, "prod/db", scope);
  ASSERT_FALSE(st);
  ASSERT_TRUE(client::sdk::AsConditionalError(st.error()));
  // Both scope ids travel in the body beside the secret's id, and no identity is sent for an
  // access request.
  EXPECT_EQ(Last().body,
            R"({"project_id":"pr-1","request_type_id":"art-1","resource_group_id":"rg-1",)"
            R"("resource_id":"sec-1","resource_type":"secret","rule_ids":["r1"]})");
  ASSERT_EQ(user_->Notices().size(), 1u);
  // The two names differ on purpose: the question used the path the caller gave, the notice the
  // name stored in the method's details.
  EXPECT_EQ(user_->Notices()[0].resource_name, "db-password");
  EXPECT_EQ(user_->Offers().at(0).resource_name, "prod/db");

  // The missing details are refused before the conditions are looked at, so the unmet request for
  // art-1 is not filed.
  auto bare = SecretMethod({GenCond("access_request", false, "art-1")});
  bare.Details.reset();
  st = Utils()->SelectUserAccessMethodForSecret({bare}, "prod/db", scope);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "UAM details are nil for identity \"admin\"");
  EXPECT_EQ(Count(kAccessRequests), 1u) << "nothing filed without details";

  // The ids a and b are both unmet, so the choice between them is refused just as it is for the
  // other records.
  st = Utils()->SelectUserAccessMethodForSecret(
      {SecretMethod(
          {GenCond("access_request", false, "a"), GenCond("access_request", false, "b")})},
      "prod/db", scope);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrUserAccessMethodMultipleAccessRequests()));

  // MFA for a secret opens the process's launcher, switched off here.
  vdktest::ScopedEnv off("VDK_NO_BROWSER", "true");
  // A VALID state is scripted but not needed, since the call fails at the browser before it would
  // poll.
  AnswerMFA({{200, R"({"state":"VALID"})"}});
  st = Utils()->SelectUserAccessMethodForSecret({SecretMethod({GenCond("mfa", false)})}, "prod/db",
                                                scope);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("\n\n    https://idp.example/approve?id=m-1\n\n"),
            std::string::npos);
  auto all = Requests();
  // The approval is created before the browser is tried, so its request is on record even though
  // the call failed.
  auto create = std::ranges::find_if(all, [](const Seen& s) { return s.path == kMFAApprovals; });
  ASSERT_NE(create, all.end());
  // Unlike the access request for a secret, the approval does carry the method's identity, admin,
  // next to the secret's id.
  EXPECT_EQ(create->body, R"({"identity":"admin","resource_id":"sec-1","resource_type":"secret",)"
                          R"("rule_ids":["r1"]})");
}

}  // namespace
}  // namespace local::uamutil
