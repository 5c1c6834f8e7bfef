/*
 * Checks that the object from NewNonInteractive answers without anyone at a terminal:
 * confirmations get yes, requests that need a person are refused, and an access method is picked
 * only when exactly one qualifies. A call hands back a queue, and Now takes its answer without
 * waiting, so a late answer fails the test. CaptureLog swaps the process-wide logger for its own
 * lifetime, so a test holding one must not overlap with other code that logs.
 */
#include "vdk/interaction/noninteractive.h"

#include <gtest/gtest.h>

#include <memory>

#include "slog/capture.h"
#include "vdk/interaction/access_method.h"
#include "vdk/interaction/probe_fixture.h"

namespace vdk::interaction {
namespace {

// Points the process-wide logger at a capture for one test.
class CaptureLog {
 public:
  // The old logger is saved in the initializer list, before the body installs the capture; saved
  // later, it would be the capture itself and the destructor would restore nothing.
  CaptureLog() : old_(slog::Default()) { slog::SetDefault(slog::Logger(capture_)); }
  ~CaptureLog() { slog::SetDefault(old_); }
  std::vector<slog::Record> Records() const { return capture_->Records(); }

 private:
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger old_;
};

// The answer already waiting on q; the queue stays open.
template <class T>
T Now(const AnswerQueue<T>& q) {
  // A fatal gtest assertion cannot be used in a function that returns a value, so a missing answer
  // is recorded as a failure and becomes T{}, which lets the caller carry on.
  auto v = q->TryRecv();
  EXPECT_TRUE(v.has_value()) << "the answer must be there before the call returns";
  EXPECT_FALSE(q->Closed());
  return v.value_or(T{});
}

TEST(NonInteractive, ConfirmsAndLogsOnlyTheWarnings) {
  CaptureLog log;
  auto ni = NewNonInteractive();
  const ctx::Context c;
  EXPECT_TRUE(Now(ni->ConfirmToExit(c, "Enter any key to exit?")).Result);
  EXPECT_TRUE(Now(ni->ConfirmUnenrollFromTeam(c, "Team: acme")).Result);
  // Checked before the warning calls below, so a record made by either plain confirmation shows up
  // here.
  EXPECT_TRUE(log.Records().empty());
  auto yes = Now(ni->ConfirmWithWarning(c, "Delete the secret?"));
  EXPECT_TRUE(yes.Result);
  EXPECT_TRUE(yes.Err.IsNil());
  EXPECT_TRUE(ni->WarningWithoutPrompt(c, "config ignored").has_value());
  auto records = log.Records();
  // Fatal on a mismatch, because the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, slog::Level::kWarn);
  EXPECT_EQ(records[0].message, "Delete the secret?");
  EXPECT_EQ(records[1].message, "config ignored");
}

TEST(NonInteractive, RefusesWhatNeedsAPerson) {
  auto ni = NewNonInteractive();
  const ctx::Context c;
  auto ad = Now(ni->RequestActiveDirectoryCredentials(c, {"a"}));
  EXPECT_EQ(ad.Err.Message(), "cannot request active directory credentials: non-interactive mode");
  // The sentinel must still be found under the longer message, so callers can test for the refusal
  // without comparing text.
  EXPECT_TRUE(errors::Is(ad.Err, ErrNonInteractiveMode()));
  auto pending = Now(ni->ShowAccessRequestPending(c, "req", "web"));
  EXPECT_EQ(pending.Err.Message(), "cannot show access request pending: non-interactive mode");
  EXPECT_TRUE(errors::Is(pending.Err, ErrNonInteractiveMode()));
}

TEST(NonInteractive, PicksTheOnlyMethodWithAllConditionsMet) {
  auto ni = NewNonInteractive();
  const ctx::Context c;
  auto methods = probe::Methods();  // conditions: one unmet; none; one unmet
  // "root (certificate)" has no conditions at all, which counts as all met; the other two each
  // have one unmet, leaving one candidate.
  auto one = Now(ni->RequestUserAccessMethod(c, "web", methods));
  ASSERT_TRUE(one.Err.IsNil()) << one.Err.Message();
  EXPECT_EQ(one.Result->ShortText, "root (certificate)");

  (*methods[0].Conditionals)[1].ConditionIsMet = true;
  // With its mfa condition now met, "admin (password)" qualifies beside "root (certificate)",
  // hence 2 found.
  auto two = Now(ni->RequestUserAccessMethod(c, "web", methods));
  // Under the refusal, how to name one without being asked.
  EXPECT_EQ(two.Err.Message(),
            "cannot auto-select user access method, 2 found: non-interactive mode\n" +
                std::string(kChooseWithoutTerminalHint));
  EXPECT_TRUE(errors::Is(two.Err, ErrNonInteractiveMode()));

  // Unlike the console, a single method with an unmet condition is refused.
  auto none = Now(ni->RequestUserAccessMethod(c, "web", {methods[2]}));
  // With no candidate the message ends without the hint that the two-candidate refusal carries.
  EXPECT_EQ(none.Err.Message(),
            "cannot auto-select user access method, 0 found: non-interactive mode");
}

TEST(NonInteractive, PicksTheOnlyGeneratedMethodWithAllConditionsMet) {
  auto ni = NewNonInteractive();
  const ctx::Context c;
  auto methods = probe::GeneratedMethods();  // conditions: one unmet; none; one unmet
  auto one = Now(ni->RequestUserAccessMethodForGeneratedRecords(c, "web", methods));
  ASSERT_TRUE(one.Err.IsNil()) << one.Err.Message();
  EXPECT_EQ(one.Result->GetShortText(), "root (certificate)");

  // An absent "met" flag counts as not met.
  methods[2].SetConditionals({apiclient::UserAccessConditional()});
  methods[0].SetConditionals({probe::GeneratedCondition("mfa", true, "MFA")});
  // Admin now has a single met condition and root has none, so 2 are found; if the absent flag
  // counted as met, deploy would make it 3.
  auto two = Now(ni->RequestUserAccessMethodForGeneratedRecords(c, "web", methods));
  EXPECT_EQ(two.Err.Message(),
            "cannot auto-select user access method (generated API client records), 2 found: "
            "non-interactive mode\n" +
                std::string(kChooseWithoutTerminalHint));
  EXPECT_TRUE(errors::Is(two.Err, ErrNonInteractiveMode()));
  EXPECT_FALSE(two.Result.has_value());

  // A single method with an unmet condition is refused too.
  methods.erase(methods.begin(), methods.begin() + 2);
  // Only deploy is left, still holding the condition without a flag.
  auto none = Now(ni->RequestUserAccessMethodForGeneratedRecords(c, "web", methods));
  EXPECT_EQ(none.Err.Message(),
            "cannot auto-select user access method (generated API client records), 0 found: "
            "non-interactive mode");
}

}  // namespace
}  // namespace vdk::interaction
