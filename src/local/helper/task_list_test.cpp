// The task list's calls and the dashboard through the app's own
// connection, with a stub browser opener recording what it was given.
#include <gtest/gtest.h>

#include "local/helper/agent_test_fixture.h"

namespace local::helper {
namespace {

namespace ts = vdk::testsupport;

class TaskListTest : public testutil::AgentFixture {
 protected:
  grpc::Status OpenDashboard(std::string_view id) {
    ::helper::OpenDashboardRequest req;
    req.set_accountid(std::string(id));
    ::helper::OpenDashboardResponse resp;
    return Call(&::helper::Agent::Stub::OpenDashboard, req, &resp);
  }
};

TEST_F(TaskListTest, TheDashboardOpensTheTeamsPageOnTheAccountsHost) {
  auto a = ts::Account(ts::kA, "acme");
  a->URL = "https://acme.example.com:8443/v1";
  auto b = ts::Account(ts::kB, "a b");
  b->URL = "https://b.example.com/v1?region=eu";
  auto c = ts::Account(ts::kC, "plain");
  c->URL = "http://plain.example.com/v1";
  ASSERT_NO_FATAL_FAILURE(ts::WriteState(tmp_.Path(), {a, b, c}));

  ASSERT_TRUE(OpenDashboard(ts::kA).ok());
  EXPECT_EQ(opener_.WaitForCalls(1).at(0).back(), "https://acme.example.com:8443/t/acme");
  ASSERT_TRUE(OpenDashboard(ts::kB).ok());
  EXPECT_EQ(opener_.WaitForCalls(2).at(1).back(), "https://b.example.com/t/a%20b?region=eu");

  struct Case {
    std::string_view id;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"nope", "account nope not found"},
      {ts::kC, "only 'https' scheme is permitted"},
  };
  for (const Case& r : refused) {
    grpc::Status st = OpenDashboard(r.id);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << r.id;
    EXPECT_EQ(st.error_message(), r.message) << r.id;
  }
  {
    vdktest::ScopedEnv no_browser("VDK_NO_BROWSER", "1");
    grpc::Status st = OpenDashboard(ts::kA);
    EXPECT_EQ(st.error_message(), "not launching browser as VDK_NO_BROWSER is set");
  }
  EXPECT_EQ(opener_.Calls().size(), 2u);
}

TEST_F(TaskListTest, NoTasksListEmptyAndCancellingAnUnknownIdSucceeds) {
  EXPECT_EQ(Tasks().tasks_size(), 0);
  ::helper::CancelTaskRequest req;
  req.set_id("NoSuchTaskNoSuchTaskNoSuchTaskXX");
  ::helper::CancelTaskResponse resp;
  EXPECT_TRUE(Call(&::helper::Agent::Stub::CancelTask, req, &resp).ok());
}

}  // namespace
}  // namespace local::helper
