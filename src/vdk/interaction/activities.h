// The questions the program puts to a person (confirmations, choices,
// credentials, notices) pass through one process-wide Activities
// implementation: the console at a terminal, the non-interactive answers
// without one, or the helper service's own when the desktop app answers. So
// the same calling code works in all three settings.
//
// Callers ask from any thread and receive each answer on a queue that gets
// exactly one record; callers that must not wait forever wait for the answer
// or the end of their own context, whichever comes first (Receive).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/gen/access_methods.h"
#include "client/sdk/user_access_method.h"
#include "conc/chan.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"

namespace vdk::interaction {

// An answer queue: the answering side puts exactly one record on a fresh
// queue of capacity 1 (so it never waits for its receiver) and may close it
// afterwards.
template <class T>
using AnswerQueue = std::shared_ptr<conc::Chan<T>>;

// Answer records. Err is set when the question itself failed; the other
// fields are then empty.
struct ConfirmResult {
  errors::Error Err;
  bool Result = false;
};

struct ADCredentials {
  errors::Error Err;
  std::string Username;
  std::string Password;
};

struct UserAccessMethodResult {
  errors::Error Err;
  std::optional<client::sdk::UserAccessMethod> Result;
};

struct UserAccessMethodResultForGeneratedRecords {
  errors::Error Err;
  std::optional<apiclient::UserAccessMethod> Result;
};

struct AccessRequestPendingResult {
  errors::Error Err;
};

// Shared errors; compare with errors::Is, also when wrapped.
const errors::Error& ErrNonInteractiveMode();  // "non-interactive mode"
// "could not interact with user - channel closed": a queue closed unanswered.
const errors::Error& ErrChannelClosed();
const errors::Error& ErrNoResult();       // "no valid results received from user"
const errors::Error& ErrUserCancelled();  // "action cancelled by user"

// The kind of the rejected user-name choice; find it with errors::As.
struct InvalidUsernameChoice {
  std::string Choice;
};
// "invalid username choice: %q" with the rejected text.
errors::Error ErrInvalidUsernameChoice(std::string_view choice);

class Activities {
 public:
  virtual ~Activities() = default;

  // Before the program exits; Result true = acknowledged.
  virtual AnswerQueue<ConfirmResult> ConfirmToExit(const ctx::Context& c, std::string message) = 0;
  // Before one enrolment (described by the text block) is removed; true =
  // remove.
  virtual AnswerQueue<ConfirmResult> ConfirmUnenrollFromTeam(const ctx::Context& c,
                                                             std::string description) = 0;
  // A yes/no question after a warning; true = continue.
  virtual AnswerQueue<ConfirmResult> ConfirmWithWarning(const ctx::Context& c,
                                                        std::string question) = 0;
  // An Active Directory user name (one of usernames) and its password.
  virtual AnswerQueue<ADCredentials> RequestActiveDirectoryCredentials(
      const ctx::Context& c, std::vector<std::string> usernames) = 0;
  // One of the access methods, for the resource named.
  virtual AnswerQueue<UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context& c, std::string resource_name,
      std::vector<client::sdk::UserAccessMethod> methods) = 0;
  // The same for the generated access-method records.
  virtual AnswerQueue<UserAccessMethodResultForGeneratedRecords>
  RequestUserAccessMethodForGeneratedRecords(const ctx::Context& c, std::string resource_name,
                                             std::vector<apiclient::UserAccessMethod> methods) = 0;
  // An access request was filed for the resource; the user retries after
  // its approval.
  virtual AnswerQueue<AccessRequestPendingResult> ShowAccessRequestPending(
      const ctx::Context& c, std::string request_id, std::string resource_name) = 0;
  // A warning that needs no answer; returns its failure directly.
  virtual errors::Status WarningWithoutPrompt(const ctx::Context& c, std::string message) = 0;
};

// The installed implementation. The first call without one installs the
// console when HasTTY answers true, else the non-interactive answers, and
// then also sets VDK_NO_BROWSER=true for this process and its children so
// that no browser is opened for a person who is not there. Safe from any
// thread; the slot is filled once.
std::shared_ptr<Activities> User();

// Installs impl in place of any other (the helper service, when it starts
// serving).
void SetUser(std::shared_ptr<Activities> impl);

// False when HXV_TOKEN is in the environment (workload-token mode), whatever
// its value, the empty one too; otherwise whether the controlling terminal
// opens.
bool HasTTY();

// The browser launcher to use; sets VDK_NO_BROWSER=true first when HasTTY
// answers false.
std::shared_ptr<const local::browserlauncher::BrowserLauncher> BrowserLauncher();

// A fresh queue that already holds v (and is left open).
template <class T>
AnswerQueue<T> Answered(T v) {
  auto q = std::make_shared<conc::Chan<T>>(1);
  q->Send(std::move(v));
  return q;
}

// The one record on q, or the end of c (its error), or ErrChannelClosed when
// q is closed without an answer.
template <class T>
errors::Result<T> Receive(const ctx::Context& c, const AnswerQueue<T>& q) {
  auto r = q->Recv(c);
  if (r) return r;
  if (errors::Is(r.error(), conc::ErrClosed())) return errors::Fail(ErrChannelClosed());
  return r;
}

}  // namespace vdk::interaction
