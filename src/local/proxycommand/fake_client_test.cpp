// The target side's own decisions: the exit confirmation's outcomes, and
// what each kind of dial failure becomes.
#include "local/proxycommand/fake_client.h"

#include <gtest/gtest.h>

#include "client/sdk/errors.h"
#include "local/proxycommand/bridge.h"
#include "local/uamutil/scripted_activities_test_util.h"

namespace local::proxycommand {
namespace {

using local::uamutil::testsupport::ScopedActivities;
using local::uamutil::testsupport::ScriptedActivities;

// Each test runs against scripted answers instead of a real terminal. Clients built by Make have a
// planner factory that always fails, so their Dial stops before any planning or network use.
class FakeClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeClient> Make(bool via_url_handler, errors::Error planning_error = {}) {
    FakeClientParams p;
    p.target = "web01";
    p.viaURLHandler = via_url_handler;
    // The error is captured by value because the factory is kept in the client and runs after Make
    // has returned.
    p.planner = [planning_error](const vdk::config::Config&, const ClientOptions&)
        -> errors::Result<std::unique_ptr<HopPlanner>> { return errors::Fail(planning_error); };
    return std::make_unique<FakeClient>(slog::Default(), std::move(p));
  }

  // Must stay declared before scoped_, which is initialised from it; members are built in
  // declaration order.
  std::shared_ptr<ScriptedActivities> activities_ = std::make_shared<ScriptedActivities>();
  ScopedActivities scoped_{activities_};
};

TEST_F(FakeClientTest, ExitConfirmationAsksOnlyForALinkRun) {
  activities_->never_exit = true;  // a question would hang
  EXPECT_TRUE(Make(false)->ConfirmToExit(ctx::Background()));
  EXPECT_TRUE(activities_->ExitPrompts().empty());

  activities_->never_exit = false;
  EXPECT_TRUE(Make(true)->ConfirmToExit(ctx::Background()));
  // Exactly one entry: the client without a link left no prompt, so this one comes from the link
  // run.
  EXPECT_EQ(activities_->ExitPrompts(), std::vector<std::string>{"Enter any key to exit?"});
}

TEST_F(FakeClientTest, ExitConfirmationFailures) {
  activities_->never_exit = true;
  // The question is never answered, so only the 50 ms deadline can end the wait.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(50));
  auto s = Make(true)->ConfirmToExit(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "context cancelled: context deadline exceeded");
  // Holds because the context's error is wrapped with %w and not just printed into the text.
  EXPECT_TRUE(errors::Is(s.error(), ctx::DeadlineExceeded()));

  activities_->never_exit = false;
  // The cancellation sits inside "read: ...", so it is found only by searching the error chain.
  // The background context never ends, which rules out the earlier "context cancelled: ..."
  // result.
  activities_->exit_answer = {errors::Errorf("read: %w", ctx::Canceled()), false};
  s = Make(true)->ConfirmToExit(ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "context cancelled during ConfirmToExit interaction");

  // Neither an ended context nor a cancellation, so the answer's error comes back without a
  // prefix.
  activities_->exit_answer = {errors::New("console gone"), false};
  s = Make(true)->ConfirmToExit(ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "console gone");
}

TEST_F(FakeClientTest, DialFailuresByKind) {
  // The condition is wrapped one level deep, so recognising it also requires looking through the
  // chain.
  auto conditional = errors::Errorf(
      "access conditions not met: %w",
      errors::Make(client::sdk::ConditionalError{"access request sent", {"In Progress", "ar-1"}}));
  // The launcher's own failure (no ssh found) comes back unchanged.
  auto fc = Make(false, errors::New("no ssh"));
  // The factory fails before Dial replaces the stored client, so the no-op client from the
  // constructor answers the Done and Err checks below.
  auto r = fc->Dial(ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no ssh");
  // Nothing was ever connected: ended from the start, without error.
  EXPECT_TRUE(fc->Done()->Fired());
  EXPECT_TRUE(fc->Err().IsNil());

  // Fails one step later than the factory in Make: the planner is made, and its GetInProcessClient
  // returns the error. Only failures from this step are sorted into conditional and other.
  class FailingPlanner : public HopPlanner {
   public:
    explicit FailingPlanner(errors::Error e) : e_(std::move(e)) {}
    errors::Result<std::shared_ptr<sshclient::Client>> GetInProcessClient(
        const ctx::Context&, std::shared_ptr<client::sdk::ProxyCommandClient>, const std::string&,
        const std::optional<client::sdk::UserAccessMethod>&, const client::sdk::RequestOptions&,
        const std::vector<std::string>&) override {
      return errors::Fail(e_);
    }
    errors::Error e_;
  };
  // A pending condition comes back unchanged for the bridge to recognise;
  // anything else of the planning names the set-up.
  struct Case {
    errors::Error err;
    std::string want;
    bool conditional;
  };
  // "no route" gains the "SSH client setup: " prefix, while the conditional error keeps its exact
  // text; a prefix there would fail the message comparison.
  for (const Case& tc : {Case{conditional, "access conditions not met: access request sent", true},
                         Case{errors::New("no route"), "SSH client setup: no route", false}}) {
    FakeClientParams p;
    p.planner = [e = tc.err](const vdk::config::Config&,
                             const ClientOptions&) -> errors::Result<std::unique_ptr<HopPlanner>> {
      return std::unique_ptr<HopPlanner>(std::make_unique<FailingPlanner>(e));
    };
    // Planning fails before the closing thread starts, so the destructor returns at once although
    // the background context never ends.
    FakeClient fc(slog::Default(), std::move(p));
    auto r = fc.Dial(ctx::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.want);
    // Checks both directions: the pending condition can still be extracted from the result, and
    // the plain failure is not mistaken for one.
    EXPECT_EQ(client::sdk::AsConditionalError(r.error()).has_value(), tc.conditional);
  }
}

}  // namespace
}  // namespace local::proxycommand
