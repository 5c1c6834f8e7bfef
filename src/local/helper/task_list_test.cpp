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

TEST_F(TaskListTest, ALinkIsAnsweredBeforeItsTaskAsksForATerminal) {
  vdktest::TempDir scripts;
  vdktest::ScopedEnv tmpdir("TMPDIR", scripts.Path().string());
  ASSERT_NO_FATAL_FAILURE(ts::WriteState(tmp_.Path(), {ts::Account(ts::kA, "acme")}));
  ::helper::HandleURLRequest req;
  ::helper::HandleURLResponse resp;
  req.set_url("https://x");
  grpc::Status refused = Call(&::helper::Agent::Stub::HandleURL, req, &resp);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "invalid URL Scheme");
  EXPECT_EQ(Tasks().tasks_size(), 0) << "no task for a refused link";

  req.set_url("vardeko:///t/acme/a/web01/ssh");
  ASSERT_TRUE(Call(&::helper::Agent::Stub::HandleURL, req, &resp).ok());
  // No watcher yet: the task waits to hand its terminal request over.
  const auto listed = Tasks();
  ASSERT_EQ(listed.tasks_size(), 1);
  EXPECT_EQ(listed.tasks(0).task_type(), ::helper::TT_HANDLE_URL);
  EXPECT_EQ(listed.tasks(0).title(), "Handling URL");
  EXPECT_EQ(listed.tasks(0).action(), "parsing");
  EXPECT_EQ(listed.tasks(0).account_id(), "");

  testutil::Watcher w(Agent());
  auto ev = w.NextOf(::helper::WET_OPEN_TERMINAL);
  ASSERT_TRUE(ev);
  ::helper::OpenTerminalPayload p;
  ASSERT_TRUE(ev->payload().UnpackTo(&p));
  std::vector<std::filesystem::path> made;
  for (const auto& e : std::filesystem::directory_iterator(scripts.Path()))
    made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(p.command(), made[0].string());
  EXPECT_TRUE(
      vdktest::ReadFile(made[0]).ends_with(" ssh --team acme --via-url-handler -- web01\n"));
  EXPECT_TRUE(Eventually([&] { return Tasks().tasks_size() == 0; }));
}

}  // namespace
}  // namespace local::helper
