/*
 * Answers requests on the spot: each method ignores its context and returns a queue made by
 * Answered, or a status for the plain warning. Both access-method requests go through AutoSelect
 * and differ only in the refusal text and the test for met conditions. Refusals wrap
 * ErrNonInteractiveMode, so callers can recognise them whatever the text around it. The class
 * keeps no state, which lets NewNonInteractive hand the same object to every caller.
 */
#include "vdk/interaction/noninteractive.h"

#include <algorithm>
#include <cstdint>

#include "slog/slog.h"
#include "vdk/interaction/access_method.h"

namespace vdk::interaction {

namespace {

// The one method whose conditions are all met; without exactly one, the
// refusal naming how many there are.
template <class R, class M, class AllMet>
AnswerQueue<R> AutoSelect(const std::vector<M>& methods, std::string_view refusal,
                          const AllMet& all_met) {
  // Holds the last match, so it names the choice only when met is 1. With two of three methods
  // met, met is 2 and the pointer is ignored; an empty list leaves met at 0 and is refused too.
  const M* only = nullptr;
  int64_t met = 0;
  for (const auto& m : methods) {
    if (!all_met(m)) continue;
    only = &m;
    ++met;
  }
  if (met == 1) return Answered(R{{}, *only});
  // refusal is used as the format, so it must take the count first and the wrapped error second.
  errors::Error err = errors::Errorf(refusal, met, ErrNonInteractiveMode());
  // Several to choose from: the ways to name one without being asked.
  if (met > 1) err = errors::Errorf("%w\n%s", err, kChooseWithoutTerminalHint);
  return Answered(R{err, std::nullopt});
}

}  // namespace

std::shared_ptr<Activities> NewNonInteractive() {
  // Initialised once even when threads race for the first call. The pointer is never deleted, so
  // the object stays usable while other statics are destroyed at exit.
  static const auto* const shared =
      new std::shared_ptr<Activities>(std::make_shared<NonInteractive>());
  return *shared;
}

AnswerQueue<ConfirmResult> NonInteractive::ConfirmToExit(const ctx::Context&, std::string) {
  return Answered(ConfirmResult{{}, true});
}

AnswerQueue<ConfirmResult> NonInteractive::ConfirmUnenrollFromTeam(const ctx::Context&,
                                                                   std::string) {
  return Answered(ConfirmResult{{}, true});
}

AnswerQueue<ConfirmResult> NonInteractive::ConfirmWithWarning(const ctx::Context&,
                                                              std::string question) {
  // Nobody can answer, and the callers' questions guard steps the workload
  // asked for; the log keeps what was agreed to.
  slog::Default().Warn(question);
  return Answered(ConfirmResult{{}, true});
}

AnswerQueue<ADCredentials> NonInteractive::RequestActiveDirectoryCredentials(
    const ctx::Context&, std::vector<std::string>) {
  return Answered(
      ADCredentials{errors::Errorf(kCannotRequestADCredentials, ErrNonInteractiveMode()), {}, {}});
}

AnswerQueue<UserAccessMethodResult> NonInteractive::RequestUserAccessMethod(
    const ctx::Context&, std::string, std::vector<client::sdk::UserAccessMethod> methods) {
  return AutoSelect<UserAccessMethodResult>(methods, kCannotAutoSelect,
                                            [](const auto& m) { return m.AllConditionsAreMet(); });
}

AnswerQueue<UserAccessMethodResultForGeneratedRecords>
NonInteractive::RequestUserAccessMethodForGeneratedRecords(
    const ctx::Context&, std::string, std::vector<apiclient::UserAccessMethod> methods) {
  return AutoSelect<UserAccessMethodResultForGeneratedRecords>(
      methods, kCannotAutoSelectGenerated, detail::AllConditionsAreMetForGeneratedRecords);
}

AnswerQueue<AccessRequestPendingResult> NonInteractive::ShowAccessRequestPending(
    const ctx::Context&, std::string, std::string) {
  return Answered(AccessRequestPendingResult{
      errors::Errorf(kCannotShowAccessRequestPending, ErrNonInteractiveMode())});
}

errors::Status NonInteractive::WarningWithoutPrompt(const ctx::Context&, std::string message) {
  // The message goes to the log in place of a terminal.
  slog::Default().Warn(message);
  return {};
}

namespace detail {

bool AllConditionsAreMetForGeneratedRecords(const apiclient::UserAccessMethod& method) {
  const auto& conditionals = method.GetConditionals();
  // all_of is true for an empty range, so a lone method without conditionals is picked by
  // AutoSelect.
  return std::all_of(conditionals.begin(), conditionals.end(),
                     [](const auto& c) { return c.GetConditionIsMet(); });
}

}  // namespace detail

}  // namespace vdk::interaction
