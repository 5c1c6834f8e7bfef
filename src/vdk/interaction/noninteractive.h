// Activities for a process that no person can answer: no controlling
// terminal, or workload-token mode. Every question is answered at once: what
// asks for confirmation is confirmed, what needs a person's input is refused
// with an error wrapping ErrNonInteractiveMode, and an access method is
// picked only when exactly one has all its conditions met. Stateless; safe
// from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "vdk/interaction/activities.h"

namespace vdk::interaction {

inline constexpr std::string_view kCannotRequestADCredentials =
    "cannot request active directory credentials: %w";
inline constexpr std::string_view kCannotShowAccessRequestPending =
    "cannot show access request pending: %w";
inline constexpr std::string_view kCannotAutoSelect =
    "cannot auto-select user access method, %d found: %w";
inline constexpr std::string_view kCannotAutoSelectGenerated =
    "cannot auto-select user access method (generated API client records), %d found: %w";

// The one shared value.
std::shared_ptr<Activities> NewNonInteractive();

class NonInteractive final : public Activities {
 public:
  AnswerQueue<ConfirmResult> ConfirmToExit(const ctx::Context& c, std::string message) override;
  AnswerQueue<ConfirmResult> ConfirmUnenrollFromTeam(const ctx::Context& c,
                                                     std::string description) override;
  AnswerQueue<ConfirmResult> ConfirmWithWarning(const ctx::Context& c,
                                                std::string question) override;
  AnswerQueue<ADCredentials> RequestActiveDirectoryCredentials(
      const ctx::Context& c, std::vector<std::string> usernames) override;
  AnswerQueue<UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context& c, std::string resource_name,
      std::vector<client::sdk::UserAccessMethod> methods) override;
  AnswerQueue<UserAccessMethodResultForGeneratedRecords> RequestUserAccessMethodForGeneratedRecords(
      const ctx::Context& c, std::string resource_name,
      std::vector<apiclient::UserAccessMethod> methods) override;
  AnswerQueue<AccessRequestPendingResult> ShowAccessRequestPending(
      const ctx::Context& c, std::string request_id, std::string resource_name) override;
  errors::Status WarningWithoutPrompt(const ctx::Context& c, std::string message) override;
};

namespace detail {
// True when every conditional of the generated method reads met (an absent
// flag is not met); true for a method without conditionals.
bool AllConditionsAreMetForGeneratedRecords(const apiclient::UserAccessMethod& method);
}  // namespace detail

}  // namespace vdk::interaction
