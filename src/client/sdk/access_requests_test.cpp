// Access requests, MFA approvals and signing keys against the fake service.
#include "client/sdk/access_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "apiclient/codec.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"

namespace client::sdk {
namespace {

using testsupport::ScopedSpanRecorder;
using Rules = std::optional<std::vector<std::string>>;

class AccessRequestsTest : public testsupport::FakeServiceTest {};

TEST_F(AccessRequestsTest, RequestSpansGoToTheProviderInForceAtTheTime) {
  Answers("/v1/ping", {{200, "{}"}, {200, "{}"}});
  auto ping = [&] {
    auto req = client_->relativeRequest({}, "GET", "/ping", std::nullopt);
    ASSERT_TRUE(req) << req.error().Message();
    auto st = client_->executeRequestWithContext({}, *req, nullptr);
    ASSERT_TRUE(st) << st.error().Message();
  };
  // A request before the program installs its provider must not pin the
  // provider of that moment for the rest of the process.
  ping();
  ScopedSpanRecorder spans;
  ping();
  EXPECT_EQ(std::ranges::count(spans.Names(), "client.request"), 1);
}

TEST_F(AccessRequestsTest, AccessRequestsSendOnlyWhatIsGiven) {
  ScopedSpanRecorder spans;
  const std::string path = "/v1/teams/acme/access_requests";
  Answers(path, {{200, R"({"access_request_id":"ar-1"})"}, {200, "{}"}});
  struct Case {
    const char* name;
    std::function<errors::Result<std::string>()> run;
    const char* body;
    const char* id;
  } cases[] = {
      {"server, nothing optional",
       [&] { return client_->AccessRequest({}, "srv-1", "server", "", "", std::nullopt); },
       R"({"resource_id":"srv-1","resource_type":"server"})", "ar-1"},
      {"account with every option",
       [&] {
         return client_->AccessRequest({}, "srv-1", "server_account_password_login", "art-1",
                                       "root", Rules{{"r1", "r2"}},
                                       {WithServerAccountAction("reveal_credentials")});
       },
       R"({"identity":"root","request_type_id":"art-1","resource_id":"srv-1",)"
       R"("resource_type":"server_account_password_login","rule_ids":["r1","r2"],)"
       R"("server_account_action":"reveal_credentials"})",
       ""},
      {"secret, nothing optional but an empty rule list",
       [&] {
         return client_->AccessRequestForSecret({}, "sec-1", "", "", "",
                                                Rules(std::vector<std::string>{}));
       },
       R"({"resource_id":"sec-1","resource_type":"secret","rule_ids":[]})", ""},
      {"secret with every id",
       [&] {
         return client_->AccessRequestForSecret({}, "sec-1", "art", "rg", "pr", std::nullopt);
       },
       R"({"project_id":"pr","request_type_id":"art","resource_group_id":"rg",)"
       R"("resource_id":"sec-1","resource_type":"secret"})",
       ""},
  };
  for (const Case& c : cases) {
    auto id = c.run();
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    EXPECT_EQ(*id, c.id) << c.name << ": an answer without an id gives empty text";
    Seen s = Last();
    EXPECT_EQ(s.method, "POST") << c.name;
    EXPECT_EQ(s.target, path) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
    EXPECT_EQ(s.authorization, "Bearer tok") << c.name;
  }
  const std::vector<std::string> names = spans.Names();
  EXPECT_EQ(names.front(), "teamsapi.accessRequestCreate") << "the generated call inside";
  EXPECT_EQ(std::ranges::count(names, "client.http.AccessRequest"), 2);
  EXPECT_EQ(std::ranges::count(names, "client.http.AccessRequestForSecret"), 2);

  Answers(path, {{403, R"({"type":"forbidden","code":403,"message":"not allowed"})"}});
  auto refused = client_->AccessRequest({}, "srv-1", "server", "", "", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not allowed");
}

TEST_F(AccessRequestsTest, CreateMFAApprovalAlwaysSendsRuleIdsAndNeverANextURL) {
  const std::string path = "/v1/teams/acme/mfa_approvals";
  Answers(path, {{200, R"({"mfa_id":"m-1","redirect_url":"https://r","polling_url":"https://p"})"},
                 {200, "{}"}});
  auto made = client_->CreateMFAApproval({}, "server", "", "srv-1", std::nullopt);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Last().body, R"({"resource_id":"srv-1","resource_type":"server","rule_ids":null})");
  EXPECT_EQ(made->MFAApprovalID, "m-1");
  EXPECT_EQ(made->RedirectURL, "https://r");
  EXPECT_EQ(made->PollingURL, "https://p");
  EXPECT_EQ(*apiclient::Marshal(*made),
            R"({"mfa_approval_id":"m-1","redirect_url":"https://r","polling_url":"https://p"})");

  made = client_->CreateMFAApproval({}, "secret", "root", "sec-1", Rules{{"r1"}});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(
      Last().body,
      R"({"identity":"root","resource_id":"sec-1","resource_type":"secret","rule_ids":["r1"]})");
  EXPECT_EQ(made->PollingURL, "") << "absent members become empty text";
}

class MFAWaitTest : public AccessRequestsTest {
 protected:
  // Runs the wait with a fake timer that records each wait.
  errors::Status Wait(const std::string& url) {
    return detail::WaitForMFAApproval(
        *client_, {}, url, [this](const ctx::Context&, std::chrono::nanoseconds d) {
          waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
          return errors::Status{};
        });
  }
  std::string PollURL() const { return server_.BaseURL() + "/v1/mfa/poll/m-1?x=1"; }
  std::vector<std::chrono::seconds> waits_;
};

TEST_F(MFAWaitTest, PollsUntilValidTwoSecondsApart) {
  ScopedSpanRecorder spans;
  Answers("/v1/mfa/poll/m-1", {{200, R"({"state":"IN_PROGRESS"})"},
                               {200, R"({"state":"IN_PROGRESS"})"},
                               {200, R"({"state":"VALID"})"}});
  ASSERT_TRUE(Wait(PollURL()));
  auto polls = Requests();
  ASSERT_EQ(polls.size(), 3u);
  for (const Seen& s : polls) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, "/v1/mfa/poll/m-1?x=1") << "the polling URL itself";
    EXPECT_EQ(s.authorization, "Bearer tok");
  }
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{kMFAPollInterval, kMFAPollInterval}));
  EXPECT_EQ(kMFAPollInterval, std::chrono::seconds(2));
  const std::vector<std::string> names = spans.Names();
  EXPECT_EQ(std::ranges::count(names, "client.http.WaitForMFAApproval"), 1);
}

TEST_F(MFAWaitTest, OutcomesOfThePolls) {
  struct Case {
    const char* name;
    std::deque<Answer> answers;
    std::string want_error;  // empty: success
    size_t polls;
  } cases[] = {
      {"invalid", {{200, R"({"state":"INVALID"})"}}, std::string(kMFAInvalidMessage), 1},
      {"unknown state",
       {{200, R"({"state":"EXPIRED"})"}},
       "encountered unexpected state: EXPIRED in MFA approval request",
       1},
      {"no state on the first poll",
       {{200, "{}"}},
       "encountered unexpected state:  in MFA approval request",
       1},
      {"no state keeps the last one",
       {{200, R"({"state":"IN_PROGRESS"})"}, {200, "{}"}, {200, R"({"state":"VALID"})"}},
       "",
       3},
      {"lower case is not a state",
       {{200, R"({"state":"valid"})"}},
       "encountered unexpected state: valid in MFA approval request",
       1},
      {"a failed poll ends the wait",
       {{200, R"({"state":"IN_PROGRESS"})"}, {500, R"({"type":"internal","message":"boom"})"}},
       "boom",
       2},
      {"a state of the wrong type", {{200, R"({"state":5})"}}, "state", 1},
  };
  for (Case& c : cases) {
    service_.ClearRequests();
    Answers("/v1/mfa/poll/m-1", c.answers);
    auto st = Wait(PollURL());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Message().find(c.want_error), std::string::npos)
          << c.name << ": " << st.error().Message();
    }
    EXPECT_EQ(Requests().size(), c.polls) << c.name;
  }
}

TEST_F(MFAWaitTest, PollingURLOnAnotherHostIsRefusedWithNothingSent) {
  const std::string port = server_.BaseURL().substr(server_.BaseURL().rfind(':'));
  for (std::string url : {"https://evil.example" + port + "/v1/mfa/poll/m-1",
                          "http://127.0.0.1" + port + "/v1/mfa/poll/m-1",
                          std::string("https://127.0.0.1:1/v1/mfa/poll/m-1"),
                          std::string("/v1/mfa/poll/m-1"), std::string("")}) {
    auto st = Wait(url);
    ASSERT_FALSE(st) << url;
    EXPECT_TRUE(Requests().empty()) << url;
  }
  auto st = Wait("https://evil.example" + port + "/p");
  EXPECT_NE(st.error().Message().find("the polling URL (https://evil.example"), std::string::npos)
      << st.error().Message();
}

TEST_F(MFAWaitTest, ContextEndingDuringTheWaitEndsIt) {
  Answers("/v1/mfa/poll/m-1", {{200, R"({"state":"IN_PROGRESS"})"}});
  // The context ends once the first poll has reached the service, so the
  // wait before the second poll (two seconds) is what it interrupts, however
  // long the first request takes on a loaded machine.
  auto [c, cancel] = ctx::WithCancel(ctx::Context{});
  std::thread ender([&, cancel = cancel] {
    while (Requests().empty() && !c.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto st = client_->WaitForMFAApproval(c, PollURL());
  cancel();  // a wait that ended on its own releases the thread
  ender.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::Canceled())) << st.error().Message();
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AccessRequestsTest, GatewaySigningKeys) {
  auto jwk = apiclient::Marshal((*client_->teamKey->Get())->publicKey);
  ASSERT_TRUE(jwk);
  const std::string path = "/v1/teams/acme/gateway_signing_keys";
  Answers(path, {{200, R"({"key_id":"k","public_keys":[)" + *jwk + "]}"}});
  auto keys = client_->GatewaySigningKeys({}, "k/1&x=2 y");
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(Last().target, path + "?key_id=k%2F1%26x%3D2+y");
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().KeyType, "RSA");

  Answers(path, {{200, R"({"key_id":"k"})"}});
  keys = client_->GatewaySigningKeys({}, "k");
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_TRUE(keys->empty());

  for (const char* bad : {R"({"public_keys":[{"kty":"RSA"}]})", R"({"public_keys":{}})", "[]"}) {
    Answers(path, {{200, bad}});
    EXPECT_FALSE(client_->GatewaySigningKeys({}, "k")) << bad;
  }
}

TEST_F(AccessRequestsTest, RDPSigningCertificateMustBeExactlyOne) {
  const std::string path = "/v1/teams/acme/rdp-signing-certificate";
  const std::string one =
      R"({"certificate":"PEM","thumbprints":[{"algorithm":"sha256","thumbprint":"ab"}]})";
  Answers(path, {{200, "[" + one + "]"}});
  auto cert = client_->RDPSigningCertificate({});
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Certificate, "PEM");
  EXPECT_EQ(Last().method, "GET");

  for (auto [body, count] :
       std::vector<std::pair<std::string, int>>{{"[]", 0}, {"[" + one + "," + one + "]", 2}}) {
    Answers(path, {{200, body}});
    auto got = client_->RDPSigningCertificate({});
    ASSERT_FALSE(got) << count;
    EXPECT_EQ(got.error().Message(),
              "expected exactly one rdp signing certificate, got " + std::to_string(count));
  }
  Answers(path, {{401, R"({"message":"no"})"}});
  EXPECT_FALSE(client_->RDPSigningCertificate({}));
}

}  // namespace
}  // namespace client::sdk
