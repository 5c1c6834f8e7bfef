// The prompt relay: in helper mode the questions the program puts to its
// user (an access method, Active Directory credentials, a confirmation, an
// access-request notice) go to the desktop app over the one UIActions call,
// each with a fresh id, and the app's reply with that id becomes the
// asker's answer. The relay is the process's Activities once the helper
// listens.
//
// Questions are registered before they can reach the app and queued (room
// for kQuestionQueue) until a UIActions call sends them, oldest first. A
// reply is matched by id, turned into the answer and put on the asker's
// answer queue, which is then closed; the end of the call closes the answer
// queues of every question still registered (the askers get
// ErrChannelClosed), and no second call is accepted. An asker whose context
// ends gets that context's error on its queue.
//
// Threads: the Activities operations are called from any thread; the
// UIActions call's thread receives while a sender thread of the call's own
// sends, joined before the call returns. No thread waits for an asker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conc/chan.h"
#include "helper.pb.h"
#include "local/helper/agent.h"
#include "vdk/interaction/activities.h"

namespace local::helper {

// Questions handed over and not yet sent.
inline constexpr size_t kQuestionQueue = 3;
// The log text of a refused second UIActions call.
inline constexpr std::string_view kSecondUIActions =
    "A second call to Helper Agent's UIActions was received. This is forbidden and the client will "
    "panic now.";

class Relay : public vdk::interaction::Activities {
 public:
  Relay();
  ~Relay() override;

  // The UIActions call: refused with Internal "Internal Error" when one was
  // made before; otherwise sends the queued questions and matches replies
  // until the app's side ends, then releases the askers. Success whenever
  // the stream ends.
  errors::Status RunUIActions(Agent_UIActionsServer& stream);

  // Activities.
  vdk::interaction::AnswerQueue<vdk::interaction::ConfirmResult> ConfirmToExit(
      const ctx::Context& c, std::string message) override;
  vdk::interaction::AnswerQueue<vdk::interaction::ConfirmResult> ConfirmUnenrollFromTeam(
      const ctx::Context& c, std::string description) override;
  vdk::interaction::AnswerQueue<vdk::interaction::ConfirmResult> ConfirmWithWarning(
      const ctx::Context& c, std::string question) override;
  vdk::interaction::AnswerQueue<vdk::interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const ctx::Context& c, std::vector<std::string> usernames) override;
  vdk::interaction::AnswerQueue<vdk::interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context& c, std::string resource_name,
      std::vector<client::sdk::UserAccessMethod> methods) override;
  vdk::interaction::AnswerQueue<vdk::interaction::UserAccessMethodResultForGeneratedRecords>
  RequestUserAccessMethodForGeneratedRecords(
      const ctx::Context& c, std::string resource_name,
      std::vector<apiclient::UserAccessMethod> methods) override;
  vdk::interaction::AnswerQueue<vdk::interaction::AccessRequestPendingResult>
  ShowAccessRequestPending(const ctx::Context& c, std::string request_id,
                           std::string resource_name) override;
  errors::Status WarningWithoutPrompt(const ctx::Context& c, std::string message) override;

  // Where a registered question's reply goes.
  class ReplySlot {
   public:
    virtual ~ReplySlot() = default;
    // The app's reply; at most once.
    virtual void Reply(const ::helper::UIActionRequest& reply) = 0;
    // The stream ended before a reply.
    virtual void Close() = 0;
  };

 private:
  // Registers the question under a fresh id and hands it over; fails with
  // c's error (the registration removed) when c ends first.
  errors::Status send(const ctx::Context& c, ::helper::UIActionResponse question,
                      std::shared_ptr<ReplySlot> slot);
  // Closes the slots of all registered questions; the registrations stay.
  void cleanUp();

  std::atomic<bool> ui_actions_called_{false};
  std::atomic<int64_t> next_id_{1};
  std::mutex in_flight_mtx_;
  std::map<int64_t, std::shared_ptr<ReplySlot>> in_flight_requests_;
  conc::Chan<::helper::UIActionResponse> ui_requests_{kQuestionQueue};
};

// The short text of an access method as the app shows it: with a gateway
// condition, the description of the last such condition (when not empty)
// after a blank.
std::string ShortTextWithGateway(
    const std::string& short_text,
    const std::vector<std::pair<std::string, std::string>>& type_and_description);

}  // namespace local::helper
