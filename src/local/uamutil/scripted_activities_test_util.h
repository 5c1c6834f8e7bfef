// Test support for the access road: Activities that answer from a script
// and record what they were shown, installed for one test and removed
// after; and a browser launcher that records the pages it was asked to
// open and refuses or accepts as told.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"
#include "vdk/interaction/activities.h"

namespace local::uamutil::testsupport {

class ScriptedActivities final : public vdk::interaction::Activities {
 public:
  // What the access-method question answers: the method at this position
  // of the offered list, or this error.
  size_t choose = 0;
  errors::Error choose_error;
  // The access-method question is never answered (the asker's time limit
  // must end the wait).
  bool never_answer = false;
  // What the pending notice answers.
  errors::Error pending_error;
  // What a question after a warning answers (yes unless told), or it is
  // never answered.
  vdk::interaction::ConfirmResult warning_answer{{}, true};
  bool never_confirm = false;
  // The same for the exit confirmation, whose texts are recorded.
  vdk::interaction::ConfirmResult exit_answer{{}, true};
  bool never_exit = false;
  // The credential question's answers, one per question in order (then
  // "not scripted"), or it is never answered.
  std::vector<vdk::interaction::ADCredentials> ad_answers;
  bool never_answer_ad = false;

  struct Offered {
    std::string resource_name;
    size_t count = 0;
  };
  struct Pending {
    std::string request_id, resource_name;
  };
  std::vector<Offered> Offers() {
    std::lock_guard lock(mu_);
    return offers_;
  }
  std::vector<Pending> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::string> ExitPrompts() {
    std::lock_guard lock(mu_);
    return exit_prompts_;
  }
  // The identities each credential question offered.
  std::vector<std::vector<std::string>> ADQuestions() {
    std::lock_guard lock(mu_);
    return ad_questions_;
  }

  using ConfirmQ = vdk::interaction::AnswerQueue<vdk::interaction::ConfirmResult>;
  ConfirmQ ConfirmToExit(const ctx::Context&, std::string text) override {
    std::lock_guard lock(mu_);
    exit_prompts_.push_back(std::move(text));
    if (never_exit) return std::make_shared<conc::Chan<vdk::interaction::ConfirmResult>>(1);
    return vdk::interaction::Answered(exit_answer);
  }
  ConfirmQ ConfirmUnenrollFromTeam(const ctx::Context&, std::string) override { return Yes(); }
  ConfirmQ ConfirmWithWarning(const ctx::Context&, std::string question) override {
    std::lock_guard lock(mu_);
    warning_questions_.push_back(std::move(question));
    if (never_confirm) return std::make_shared<conc::Chan<vdk::interaction::ConfirmResult>>(1);
    return vdk::interaction::Answered(warning_answer);
  }
  vdk::interaction::AnswerQueue<vdk::interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const ctx::Context&, std::vector<std::string> identities) override {
    std::lock_guard lock(mu_);
    const size_t n = ad_questions_.size();
    ad_questions_.push_back(std::move(identities));
    if (never_answer_ad) return std::make_shared<conc::Chan<vdk::interaction::ADCredentials>>(1);
    if (n < ad_answers.size()) return vdk::interaction::Answered(ad_answers[n]);
    return vdk::interaction::Answered(
        vdk::interaction::ADCredentials{errors::New("not scripted"), "", ""});
  }
  vdk::interaction::AnswerQueue<vdk::interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context&, std::string resource_name,
      std::vector<client::sdk::UserAccessMethod> methods) override {
    return Choose<vdk::interaction::UserAccessMethodResult>(resource_name, methods);
  }
  vdk::interaction::AnswerQueue<vdk::interaction::UserAccessMethodResultForGeneratedRecords>
  RequestUserAccessMethodForGeneratedRecords(
      const ctx::Context&, std::string resource_name,
      std::vector<apiclient::UserAccessMethod> methods) override {
    return Choose<vdk::interaction::UserAccessMethodResultForGeneratedRecords>(resource_name,
                                                                               methods);
  }
  vdk::interaction::AnswerQueue<vdk::interaction::AccessRequestPendingResult>
  ShowAccessRequestPending(const ctx::Context&, std::string request_id,
                           std::string resource_name) override {
    std::lock_guard lock(mu_);
    notices_.push_back({request_id, resource_name});
    return vdk::interaction::Answered(vdk::interaction::AccessRequestPendingResult{pending_error});
  }
  errors::Status WarningWithoutPrompt(const ctx::Context&, std::string text) override {
    std::lock_guard lock(mu_);
    shown_warnings_.push_back(std::move(text));
    return {};
  }
  // The questions asked after warnings, and the warnings shown without one.
  std::vector<std::string> WarningQuestions() {
    std::lock_guard lock(mu_);
    return warning_questions_;
  }
  std::vector<std::string> ShownWarnings() {
    std::lock_guard lock(mu_);
    return shown_warnings_;
  }

 private:
  template <class R, class M>
  vdk::interaction::AnswerQueue<R> Choose(const std::string& resource_name,
                                          const std::vector<M>& methods) {
    std::lock_guard lock(mu_);
    offers_.push_back({resource_name, methods.size()});
    if (never_answer) return std::make_shared<conc::Chan<R>>(1);
    if (!choose_error.IsNil() || choose >= methods.size()) {
      return vdk::interaction::Answered(
          R{choose_error.IsNil() ? errors::New("no such choice") : choose_error, std::nullopt});
    }
    return vdk::interaction::Answered(R{{}, methods[choose]});
  }
  static ConfirmQ Yes() {
    return vdk::interaction::Answered(vdk::interaction::ConfirmResult{{}, true});
  }

  std::mutex mu_;
  std::vector<Offered> offers_;
  std::vector<Pending> notices_;
  std::vector<std::string> exit_prompts_;
  std::vector<std::vector<std::string>> ad_questions_;
  std::vector<std::string> warning_questions_;
  std::vector<std::string> shown_warnings_;
};

// Installs impl as the process's Activities for the life of this object.
class ScopedActivities {
 public:
  explicit ScopedActivities(std::shared_ptr<vdk::interaction::Activities> impl)
      : old_(vdk::interaction::User()) {
    vdk::interaction::SetUser(std::move(impl));
  }
  ~ScopedActivities() { vdk::interaction::SetUser(old_); }

 private:
  std::shared_ptr<vdk::interaction::Activities> old_;
};

class RecordingLauncher final : public local::browserlauncher::BrowserLauncher {
 public:
  explicit RecordingLauncher(errors::Error refuse = {}) : refuse_(std::move(refuse)) {}
  errors::Status OpenURL(std::string_view url) const override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(url);
    if (!refuse_.IsNil()) return errors::Fail(refuse_);
    return {};
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  errors::Error refuse_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> opened_;
};

}  // namespace local::uamutil::testsupport
