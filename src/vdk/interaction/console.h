// The console: Activities answered by a person at the controlling terminal.
// Prompts and the answers typed to them go to "/dev/tty" only, never to
// standard output or standard error, so they never mix with what a command
// prints for a pipe. One prompt or warning at a time per console: a second
// question blocks its caller until the first prompt has finished; the exit
// and access-method questions stop waiting when their caller's context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vdk/interaction/activities.h"
#include "vdk/interaction/terminal.h"

namespace vdk::interaction {

// Texts the console writes.
inline constexpr std::string_view kConfirmFormat = "%s [y/N]? ";
inline constexpr std::string_view kErrorReadingResponse = "Error reading response: %s\n";
inline constexpr std::string_view kUnenrollIntro =
    "Are you sure you wish to unenroll from the following team:\n\n%s\n\n";
inline constexpr std::string_view kUnenrollQuestion = "Do you wish to unenroll from this team?";
inline constexpr std::string_view kUsernameListHeader =
    "The following usernames are available to access this server:\n";
inline constexpr std::string_view kUsernameListLine = "%d: %s\n";
inline constexpr std::string_view kUsernamePrompt = "Enter a username from the above list: ";
inline constexpr std::string_view kRDPPasswordPrompt =
    "Enter the password to RDP to this server as user %s: ";
inline constexpr std::string_view kAccessRequestSent =
    "Sent access request. Request ID: %s\nRetry after access request is approved\n";

std::shared_ptr<Activities> NewConsole();

class Console final : public Activities {
 public:
  Console();
  // Ends a prompt still waiting for input and waits for its task.
  ~Console() override;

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

  // What a prompt works with: the terminal, opened by its first use (a
  // prompt that answers without asking never touches it), and the contexts
  // whose end ends a line read (the console's own life, and the caller's for
  // prompts that stop waiting with it).
  struct Prompt {
    Terminal& tty;
    std::vector<ctx::Context> stop;
    errors::Result<std::string> ReadLine(bool echo) { return tty.ReadLine(echo, stop); }
  };

 private:
  // Which waits end with the caller's context: the wait for the console
  // lock (lock; the background context waits whatever happens) and the
  // prompt's line read (read).
  struct Watch {
    ctx::Context lock;
    std::vector<ctx::Context> read;
  };

  // Runs prompt on a task of its own with the console lock held, and
  // returns its answer queue at once. The lock is taken here, on the
  // caller's thread. When the terminal the prompt uses does not open (or its
  // settings cannot be changed), or the wait for the lock ends with
  // watch.lock, the queue holds an answer with Err set and is closed. The
  // terminal's settings are back as they were before the answer is given.
  template <class R>
  AnswerQueue<R> ReadAsync(std::function<R(Prompt&)> prompt, Watch watch = {});

  // The console lock: held while it holds a token. Released by the prompt's
  // task, not the thread that took it, and its wait can end with a context,
  // hence a queue of one rather than a mutex.
  conc::Chan<bool> lock_{1};
  // The last prompt's task; touched only by whoever holds lock_.
  std::thread task_;
  // Ends with the console, so no read outlives it.
  ctx::Context life_;
  ctx::CancelFunc end_life_;
};

namespace detail {

// The yes/no prompt: true exactly for "y" and "yes" after lower-casing and
// trimming; a failed read writes "Error reading response: ..." and answers
// false.
bool PromptForConfirmation(Console::Prompt& p, std::string_view question);

// The user-name choice: one name is taken without output; otherwise the
// names are listed from 0 and the typed text is taken as a listed name
// first, as a position second. Fails with ErrInvalidUsernameChoice, or the
// write or read error.
errors::Result<std::string> PromptForIdentityChoice(Console::Prompt& p,
                                                    const std::vector<std::string>& names);

}  // namespace detail

}  // namespace vdk::interaction
