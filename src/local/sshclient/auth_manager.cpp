#include "local/sshclient/auth_manager.h"

#include <exception>
#include <system_error>
#include <utility>

#include "conc/thread.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::sshclient {

const errors::Error& ErrAuthMethodFailed() {
  static const errors::Error e = errors::New("authentication method failed");
  return e;
}

errors::Error NewCallbackException(std::string m) {
  return errors::Make(CallbackException{std::move(m)});
}

namespace {

// The error a callback ended with, whatever way it ended: failures thrown
// instead of returned are turned into error values here, on the callback's
// own thread, so none crosses into the library's side.
errors::Error runGuarded(const std::function<errors::Status()>& call) {
  try {
    auto st = call();
    return st ? errors::Error() : st.error();
  } catch (const std::string& s) {
    return NewCallbackException(s);
  } catch (const char* s) {
    return NewCallbackException(s != nullptr ? s : "");
  } catch (const errors::Error& e) {
    return e.IsNil() ? NewCallbackException(kUnknownCallbackException) : e;
  } catch (const std::exception& e) {
    return NewCallbackException(e.what());
  } catch (...) {
    return NewCallbackException(kUnknownCallbackException);
  }
}

}  // namespace

// ---- the shared part of a conversation ----

authDecoratorBase::~authDecoratorBase() {
  if (cancel_) cancel_();
}

std::shared_ptr<conc::Chan<bool>> authDecoratorBase::gate() {
  std::lock_guard lock(gate_mu_);
  return callbackAttemptBlocker_;
}

void authDecoratorBase::replaceGate() {
  std::lock_guard lock(gate_mu_);
  if (finished_) return;
  callbackAttemptBlocker_ = std::make_shared<conc::Chan<bool>>(1);
}

errors::Result<response> authDecoratorBase::init() {
  replaceGate();
  auto started =
      parent_->startTask([this] { FinishCallback(runGuarded([this] { return callUser(); })); });
  if (!started) {
    FinishCallback(started.error());
    return errors::Fail(started.error());
  }
  return waitHandOver();
}

errors::Result<response> authDecoratorBase::attempt() {
  // The gate is replaced before the failure is posted: the callback's next
  // checker call, which starts only after it took the failure, uses the new
  // gate.
  replaceGate();
  // An outcome still untaken (its hand-over was given up) says the same.
  results_->TrySend(result{{}, false});
  return waitHandOver();
}

void authDecoratorBase::done() {
  // A stale failure must not make the callback ask once more after success.
  while (results_->TryRecv()) {
  }
  results_->TrySend(result{{}, true});
}

void authDecoratorBase::FinishCallback(errors::Error err) {
  {
    std::lock_guard lock(gate_mu_);
    finished_ = true;
    final_err_ = err;
    if (callbackAttemptBlocker_) callbackAttemptBlocker_->Close();
  }
  // Releases a hand-over waiting for a value that will not come, also when
  // the callback returned without an error.
  cancel_();
  callbackWaitError_->TrySend(err);
  callbackClientError_->TrySend(err);
}

errors::Result<bool> authDecoratorBase::check(const std::function<void()>& post) {
  if (auto g = gate(); !g || !g->TrySend(true)) {
    // No open gate: the library is not waiting for this attempt.
    if (!g || g->Closed()) return errors::Fail(ErrAuthMethodFailed());
  }
  post();
  auto r = results_->Recv(ctx_);
  if (!r) return errors::Fail(ErrAuthMethodFailed());
  if (r->err) return errors::Fail(r->err);
  return r->ok;
}

errors::Result<response> authDecoratorBase::waitHandOver() { return attemptDone(handOver()); }

errors::Result<response> authDecoratorBase::attemptDone(response v) {
  auto g = gate();
  if (g && g->Recv().has_value()) return v;
  // The gate is closed: the callback has ended, and its error is the answer.
  errors::Error err;
  if (auto posted = callbackClientError_->TryRecv()) {
    err = *posted;
  } else {
    std::lock_guard lock(gate_mu_);
    err = final_err_;
  }
  // A callback that ended without an error handed nothing over for this
  // attempt: an empty password must not be sent in its place.
  if (err.IsNil()) err = ErrAuthMethodFailed();
  return errors::Fail(err);
}

// ---- passwords ----

bool PasswordAuth::isEqual(const authDecorator& other) const {
  return dynamic_cast<const PasswordAuth*>(&other) != nullptr;
}

errors::Status PasswordAuth::callUser() {
  if (!userCallback) return errors::Fail(ErrAuthMethodFailed());
  return userCallback(ctx_, target_, user_, [this](const std::string& password) {
    return check([&] { (void)secret->Send(ctx_, password); });
  });
}

response PasswordAuth::handOver() {
  response r;
  if (auto v = secret->Recv(ctx_)) r.secret = std::move(*v);
  return r;
}

// ---- keyboard-interactive ----

bool KeyboardInteractiveAuth::isEqual(const authDecorator& other) const {
  const auto* o = dynamic_cast<const KeyboardInteractiveAuth*>(&other);
  if (o == nullptr || o->user_ != user_ || o->instruction != instruction ||
      o->questions.size() != questions.size()) {
    return false;
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    if (o->questions[i].Prompt != questions[i].Prompt) return false;
  }
  return true;
}

errors::Status KeyboardInteractiveAuth::callUser() {
  if (!userCallback) return errors::Fail(ErrAuthMethodFailed());
  return userCallback(ctx_, target_, user_, questions,
                      [this](const std::vector<std::string>& given) {
                        return check([&] { (void)answers->Send(ctx_, given); });
                      });
}

response KeyboardInteractiveAuth::handOver() {
  response r;
  if (auto v = answers->Recv(ctx_)) r.answers = std::move(*v);
  return r;
}

// ---- the manager ----

authManager::~authManager() { Close(); }

void authManager::NewAuthBase(const ctx::Context& c, std::string user, std::string target,
                              authDecoratorBase& base) {
  std::tie(base.ctx_, base.cancel_) = ctx::WithCancel(c);
  base.results_ = std::make_shared<conc::Chan<result>>(1);
  base.callbackWaitError_ = std::make_shared<conc::Chan<errors::Error>>(1);
  base.callbackClientError_ = std::make_shared<conc::Chan<errors::Error>>(1);
  base.user_ = std::move(user);
  base.target_ = std::move(target);
  base.parent_ = this;
}

std::unique_ptr<authDecorator> authManager::NewPasswordCb(const ctx::Context& c,
                                                          sshutils::PasswordCallbackFunc callback,
                                                          std::string user, std::string target) {
  auto d = std::make_unique<PasswordAuth>();
  NewAuthBase(c, std::move(user), std::move(target), *d);
  d->userCallback = std::move(callback);
  d->secret = std::make_shared<conc::Chan<std::string>>(1);
  return d;
}

std::unique_ptr<authDecorator> authManager::NewAuthKBInt(
    const ctx::Context& c, sshutils::KBInteractiveCallbackFunc callback, std::string user,
    std::string target, std::string instruction, const std::vector<std::string>& prompts,
    const std::vector<bool>& echos) {
  auto d = std::make_unique<KeyboardInteractiveAuth>();
  NewAuthBase(c, std::move(user), std::move(target), *d);
  d->instruction = std::move(instruction);
  d->questions.reserve(prompts.size());
  for (size_t i = 0; i < prompts.size(); ++i) {
    d->questions.push_back({prompts[i], i < echos.size() && echos[i]});
  }
  d->userCallback = std::move(callback);
  d->answers = std::make_shared<conc::Chan<std::vector<std::string>>>(1);
  return d;
}

errors::Result<response> authManager::TryAuthMethod(std::unique_ptr<authDecorator> d) {
  errors::Result<response> r;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(ErrAuthMethodFailed());
  }
  if (lastAuth_ != nullptr && lastAuth_->isEqual(*d)) {
    r = lastAuth_->attempt();
  } else {
    if (lastAuth_ != nullptr) lastAuth_->done();
    lastAuth_ = d.get();
    {
      std::lock_guard lock(mu_);
      started_.push_back(std::move(d));
    }
    r = lastAuth_->init();
  }
  if (!r) slog::Default().Debug("error", logfields::Error(r.error()));
  return r;
}

void authManager::done() {
  if (lastAuth_ != nullptr) lastAuth_->done();
}

errors::Status authManager::startTask(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return errors::Fail(ErrAuthMethodFailed());
  auto t = conc::StartThread(std::move(fn));
  if (!t)
    return errors::Fail(errors::Errorf("starting the authentication callback: %w", t.error()));
  threads_.push_back(std::move(*t));
  return {};
}

void authManager::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads = std::move(threads_);
    threads_.clear();
    // Every callback and hand-over still waiting ends with its context.
    for (const auto& d : started_) {
      if (auto* b = dynamic_cast<authDecoratorBase*>(d.get()); b != nullptr && b->cancel_) {
        b->cancel_();
      }
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace local::sshclient
