#include "vdk/interaction/noninteractive.h"

#include <algorithm>

#include "slog/slog.h"

namespace vdk::interaction {

std::shared_ptr<Activities> NewNonInteractive() {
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

AnswerQueue<UserAccessMethodResultForGeneratedRecords>
NonInteractive::RequestUserAccessMethodForGeneratedRecords(
    const ctx::Context&, std::string, std::vector<apiclient::UserAccessMethod> methods) {
  const apiclient::UserAccessMethod* only = nullptr;
  const auto met = std::count_if(methods.begin(), methods.end(), [&](const auto& m) {
    if (!detail::AllConditionsAreMetForGeneratedRecords(m)) return false;
    only = &m;
    return true;
  });
  if (met == 1) return Answered(UserAccessMethodResultForGeneratedRecords{{}, *only});
  return Answered(UserAccessMethodResultForGeneratedRecords{
      errors::Errorf(kCannotAutoSelectGenerated, met, ErrNonInteractiveMode()), std::nullopt});
}

AnswerQueue<AccessRequestPendingResult> NonInteractive::ShowAccessRequestPending(
    const ctx::Context&, std::string, std::string) {
  return Answered(AccessRequestPendingResult{
      errors::Errorf(kCannotShowAccessRequestPending, ErrNonInteractiveMode())});
}

errors::Status NonInteractive::WarningWithoutPrompt(const ctx::Context&, std::string message) {
  slog::Default().Warn(message);
  return {};
}

namespace detail {

bool AllConditionsAreMetForGeneratedRecords(const apiclient::UserAccessMethod& method) {
  const auto& conditionals = method.GetConditionals();
  return std::all_of(conditionals.begin(), conditionals.end(),
                     [](const auto& c) { return c.GetConditionIsMet(); });
}

}  // namespace detail

}  // namespace vdk::interaction
