// The authentication manager joins two directions of asking. The SSH
// library asks for a password, or the answers to one keyboard-interactive
// challenge, through a synchronous call per attempt, and calls again when
// the server rejected the attempt. A user callback (the console prompts) is
// started once per conversation, asks, hands each secret or set of answers
// to a checker, and learns from the checker whether that attempt failed
// (ask again) or authentication is over.
//
// The manager runs each user callback on a thread of its own, turns every
// library call into the start of a new conversation or the next attempt of
// the running one, and reports the outcome of each attempt back to the
// waiting checker. Each in-process client owns one manager.
//
// Threads: TryAuthMethod and done come from the client's handshake thread,
// one at a time; Close may come from any thread. Each conversation has one
// callback thread, owned by the manager: Close (and the destructor) ends
// what still waits and joins them all, so no callback thread outlives its
// client. User callbacks must return once their context ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conc/chan.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "sshutils/callbacks.h"

namespace local::sshclient {

// "authentication method failed": a checker's context ended while it
// waited for the outcome of its attempt, or a callback ended without
// handing over anything.
const errors::Error& ErrAuthMethodFailed();

// A failure inside a user callback that did not come as an error value: its
// text is M.
struct CallbackException {
  std::string M;
  std::string Error() const { return M; }
};
errors::Error NewCallbackException(std::string m);

// The text of a callback that failed with something that cannot describe
// itself.
inline constexpr char kUnknownCallbackException[] = "Unknown exception in callback";

// What one attempt delivers to the library.
struct response {
  std::string secret;
  std::vector<std::string> answers;
  errors::Error err;  // nothing here sets it
};

// What the manager tells a waiting checker: a failed attempt (ok false), or
// the end of authentication (ok true).
struct result {
  errors::Error err;
  bool ok = false;
};

class authManager;

// One running or finished conversation with a user callback.
class authDecorator {
 public:
  virtual ~authDecorator() = default;
  // Tells the running callback that the previous attempt failed, and waits
  // for its next secret or answers.
  virtual errors::Result<response> attempt() = 0;
  // Tells the callback that authentication is over.
  virtual void done() = 0;
  // Starts the user callback on its own thread and waits for its first
  // secret or answers.
  virtual errors::Result<response> init() = 0;
  // Whether other stands for the same conversation, so that a new library
  // call continues this one.
  virtual bool isEqual(const authDecorator& other) const = 0;
};

// The state both kinds of conversation share.
class authDecoratorBase : public authDecorator {
 public:
  ~authDecoratorBase() override;

  errors::Result<response> attempt() override;
  void done() override;
  errors::Result<response> init() override;

  // Records the end of the user callback (from its thread): the attempt
  // gate closes, a waiting hand-over is released, and the error (possibly
  // nil) is posted for the library's side.
  void FinishCallback(errors::Error err);

  const std::string& user() const { return user_; }
  const std::string& target() const { return target_; }

 protected:
  authDecoratorBase() = default;

  // Runs the user callback with this conversation's checker.
  virtual errors::Status callUser() = 0;
  // Waits for the checker's next value on the kind's own queue, or for the
  // end of the context (then an empty response).
  virtual response handOver() = 0;
  // handOver, then attemptDone.
  errors::Result<response> waitHandOver();

  // The checker's side of one attempt: opens the gate, posts the value
  // (through post), then waits for the outcome.
  errors::Result<bool> check(const std::function<void()>& post);
  // The library's side after a hand-over: one value from the gate decides
  // whether v is an attempt or the callback has ended.
  errors::Result<response> attemptDone(response v);

  friend class authManager;

  std::string user_;
  std::string target_;
  authManager* parent_ = nullptr;
  std::shared_ptr<conc::Chan<result>> results_;
  std::shared_ptr<conc::Chan<errors::Error>> callbackWaitError_;
  std::shared_ptr<conc::Chan<errors::Error>> callbackClientError_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;

 private:
  std::shared_ptr<conc::Chan<bool>> gate();
  // A fresh gate, unless the callback has finished: its closed gate stays,
  // so a hand-over never waits on a gate nobody posts to or closes.
  void replaceGate();

  std::mutex gate_mu_;
  std::shared_ptr<conc::Chan<bool>> callbackAttemptBlocker_;
  bool finished_ = false;
  errors::Error final_err_;  // the callback's, once finished
};

// A password conversation.
class PasswordAuth : public authDecoratorBase {
 public:
  // Every password call of a client continues the running password
  // conversation: user and target are not compared.
  bool isEqual(const authDecorator& other) const override;

  sshutils::PasswordCallbackFunc userCallback;
  std::shared_ptr<conc::Chan<std::string>> secret;

 protected:
  errors::Status callUser() override;
  response handOver() override;
};

// A keyboard-interactive conversation: one challenge and its retries.
class KeyboardInteractiveAuth : public authDecoratorBase {
 public:
  // The same challenge name (user), instruction and prompt texts; echo
  // flags and target do not count.
  bool isEqual(const authDecorator& other) const override;

  std::string instruction;
  std::vector<sshutils::Question> questions;
  sshutils::KBInteractiveCallbackFunc userCallback;
  std::shared_ptr<conc::Chan<std::vector<std::string>>> answers;

 protected:
  errors::Status callUser() override;
  response handOver() override;
};

class authManager {
 public:
  authManager() = default;
  // Close.
  ~authManager();
  authManager(const authManager&) = delete;
  authManager& operator=(const authManager&) = delete;

  // Fills base: a cancellable context from c, the outcome and error queues
  // (capacity 1 each), user, target and this manager as parent.
  void NewAuthBase(const ctx::Context& c, std::string user, std::string target,
                   authDecoratorBase& base);
  std::unique_ptr<authDecorator> NewPasswordCb(const ctx::Context& c,
                                               sshutils::PasswordCallbackFunc callback,
                                               std::string user, std::string target);
  // prompts and echos have equal length.
  std::unique_ptr<authDecorator> NewAuthKBInt(const ctx::Context& c,
                                              sshutils::KBInteractiveCallbackFunc callback,
                                              std::string user, std::string target,
                                              std::string instruction,
                                              const std::vector<std::string>& prompts,
                                              const std::vector<bool>& echos);

  // One library call: the next attempt of the running conversation when d
  // stands for it, else the end of that one and the start of d. Returns the
  // secret or answers handed over, or the callback's error (logged at debug
  // level); ErrAuthMethodFailed once the manager is closed.
  errors::Result<response> TryAuthMethod(std::unique_ptr<authDecorator> d);

  // Tells the running conversation, if any, that authentication is over.
  void done();

  // Cancels every conversation still waiting and joins their threads.
  // Idempotent.
  void Close();

  // The conversation now running; null before the first call.
  authDecorator* lastAuth() const { return lastAuth_; }

 private:
  friend class authDecoratorBase;
  // Runs fn on a thread the manager owns. Fails when the manager is closed
  // or no thread can be started.
  errors::Status startTask(std::function<void()> fn);

  authDecorator* lastAuth_ = nullptr;

  std::mutex mu_;
  // Every started conversation: kept until the manager goes, since its
  // thread and a late library call may still use it.
  std::vector<std::unique_ptr<authDecorator>> started_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace local::sshclient
