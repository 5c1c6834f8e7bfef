// Login and Logout through the app's own connection against the fake
// service: the login task waits for a watcher before any service call, is
// listed with its steps, stores the service's expiry (or nine hours), and
// never brings back an account removed while it ran.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local/helper/agent_test_fixture.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""h;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
namespace ts = vdk::testsupport;

using testutil::Watcher;

class LoginTest : public testutil::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    auto a = ts::Account(ts::kA, "acme");
    a->URL = service_.Instance();
    a->User = "alice";
    a->RawToken = "device-0";
    a->TokenRefreshAfter = timestamp::Now().Add(24h);
    ASSERT_NO_FATAL_FAILURE(ts::WriteState(tmp_.Path(), {a, ts::Account(ts::kB, "beta")}));
  }
  grpc::Status Login(std::string_view id) {
    ::helper::LoginRequest req;
    req.set_id(std::string(id));
    ::helper::LoginResponse resp;
    return Call(&::helper::Agent::Stub::Login, req, &resp);
  }
  grpc::Status Logout(std::string_view id) {
    ::helper::LogoutRequest req;
    req.set_id(std::string(id));
    ::helper::LogoutResponse resp;
    return Call(&::helper::Agent::Stub::Logout, req, &resp);
  }
  ::helper::Account AccountA() {
    const auto all = Accounts();
    for (const auto& a : all.accounts()) {
      if (a.id() == ts::kA) return a;
    }
    ADD_FAILURE() << "account A is not listed";
    return {};
  }
  local::state::TeamState Stored(std::string_view id) {
    auto st = local::state::LoadState("");
    EXPECT_TRUE(st);
    auto t = st ? st->FindTeamStateByID(id) : nullptr;
    return t ? *t : local::state::TeamState{};
  }
  // The action of the one listed task once it is `action`.
  bool ReachesAction(std::string_view action) {
    return Eventually([&] {
      auto t = Tasks();
      return t.tasks_size() == 1 && t.tasks(0).action() == action;
    });
  }
  size_t LoginCalls() { return service_.Count("POST /v1/client_logins"); }
};

TEST_F(LoginTest, ALoginIsListedWithItsStepsAndStoresTheServicesExpiry) {
  service_.approve_at_first_poll = false;
  Watcher w(Agent());
  ASSERT_TRUE(Login(ts::kA).ok());
  ASSERT_TRUE(w.NextOf(::helper::WET_ACCOUNTS_UPDATE)) << "announced before it works";
  ASSERT_TRUE(ReachesAction("wait_for_client_login"));
  const auto listed = Tasks().tasks(0);
  EXPECT_EQ(listed.task_type(), ::helper::TT_LOGIN);
  EXPECT_EQ(listed.status(), ::helper::TS_WORKING);
  EXPECT_EQ(listed.account_id(), ts::kA);
  EXPECT_EQ(listed.title(), "");
  EXPECT_EQ(AccountA().status(), ::helper::AS_LOGGING_IN);
  EXPECT_EQ(opener_.WaitForCalls(1).at(0).back(), service_.Base() + "/login/L1");

  service_.approve_at_first_poll = true;
  ASSERT_TRUE(Eventually([&] { return Tasks().tasks_size() == 0; }));
  EXPECT_EQ(AccountA().status(), ::helper::AS_ACTIVE);
  const auto a = Stored(ts::kA);
  EXPECT_EQ(*a.ClientTokenExpires.FormatRFC3339(), "2099-01-01T00:00:00Z");
  const std::string saved = *StateBytes();
  EXPECT_EQ(saved.find("client-L1"), std::string::npos) << "the client token is sealed";
  EXPECT_EQ(saved.find("device-0"), std::string::npos) << "every plain token got sealed";

  // Logged out: still enrolled, no longer active; the device token stays.
  ASSERT_TRUE(Logout(ts::kA).ok());
  const auto out = Stored(ts::kA);
  EXPECT_EQ(out.RawClientToken, "");
  EXPECT_TRUE(out.ClientTokenExpires.IsZero());
  EXPECT_EQ(out.RawToken, a.RawToken);
  EXPECT_EQ(AccountA().status(), ::helper::AS_UNKNOWN);
  // Logging out again changes nothing and succeeds.
  EXPECT_TRUE(Logout(ts::kA).ok());
}

TEST_F(LoginTest, WithoutAnExpiryTheClientTokenLastsNineHours) {
  service_.On("POST", "/v1/client_logins/L1/token",
              {vdktest::Answer(200, R"({"bearer_token":"client-x"})")});
  Watcher w(Agent());
  const timestamp::Time before = timestamp::Now();
  ASSERT_TRUE(Login(ts::kA).ok());
  ASSERT_TRUE(Eventually([&] { return Stored(ts::kA).RawClientToken != ""; }));
  const timestamp::Time expires = Stored(ts::kA).ClientTokenExpires;
  EXPECT_FALSE(expires < before.Add(9h));
  EXPECT_FALSE(expires > timestamp::Now().Add(9h));
}

TEST_F(LoginTest, WithoutAWatcherTheLoginWaitsAndCallsNothing) {
  ASSERT_TRUE(Login(ts::kA).ok());
  ASSERT_TRUE(Eventually([&] { return Tasks().tasks_size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Tasks().tasks(0).action(), "") << "no step has begun";
  EXPECT_EQ(AccountA().status(), ::helper::AS_LOGGING_IN);
  EXPECT_TRUE(service_.Requests().empty());

  ::helper::CancelTaskRequest cancel;
  cancel.set_id(Tasks().tasks(0).id());
  ::helper::CancelTaskResponse resp;
  ASSERT_TRUE(Call(&::helper::Agent::Stub::CancelTask, cancel, &resp).ok());
  ASSERT_TRUE(Eventually([&] { return Tasks().tasks_size() == 0; }));
  EXPECT_EQ(LoginCalls(), 0u);
  EXPECT_EQ(Stored(ts::kA).RawClientToken, "");
}

TEST_F(LoginTest, ALoginEndingAfterTheAccountWasRemovedDoesNotBringItBack) {
  service_.approve_at_first_poll = false;
  Watcher w(Agent());
  ASSERT_TRUE(Login(ts::kA).ok());
  ASSERT_TRUE(ReachesAction("wait_for_client_login"));
  ::helper::RemoveAccountRequest remove;
  remove.set_id(std::string(ts::kA));
  ::helper::RemoveAccountResponse removed;
  ASSERT_TRUE(Call(&::helper::Agent::Stub::RemoveAccount, remove, &removed).ok());
  const std::string after_removal = *StateBytes();

  service_.approve_at_first_poll = true;
  ASSERT_TRUE(Eventually([&] { return Tasks().tasks_size() == 0; }));
  EXPECT_EQ(service_.Count("POST /v1/client_logins/L1/token"), 1u) << "the login did finish";
  EXPECT_EQ(*StateBytes(), after_removal);
  const auto accounts = Accounts();
  ASSERT_EQ(accounts.accounts_size(), 1);
  EXPECT_EQ(accounts.accounts(0).id(), ts::kB);
}

TEST_F(LoginTest, UnknownIdsFailWithEachCallsText) {
  const std::string before = *StateBytes();
  grpc::Status login = Login("nope");
  EXPECT_EQ(login.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(login.error_message(), "state: couldn't find account with id: nope");
  grpc::Status logout = Logout("nope");
  EXPECT_EQ(logout.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(logout.error_message(), "State: couldn't find account with id: nope");
  EXPECT_EQ(Tasks().tasks_size(), 0);
  EXPECT_EQ(*StateBytes(), before);
}

}  // namespace
}  // namespace local::helper
