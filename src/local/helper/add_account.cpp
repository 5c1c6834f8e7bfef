/*
 * Runs one browser enrolment in the background and reports it to the app through a stream that may
 * close at any moment. Run puts Work on its own thread; Work calls addAccount, which hands the
 * task itself to Enroll as its user side, so progress, browser and state requests come back as
 * calls on this object. Messages pass through the sink, whose mutex orders them behind the task id
 * and stops them after Close. Init has to store the context before Run reads it.
 */
#include "local/helper/add_account.h"

#include "client/sdk/client.h"
#include "conc/thread.h"
#include "local/helper/helper.h"
#include "local/state/locked.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::helper {

const errors::Error& ErrAddAccountStreamClosed() {
  static const errors::Error e = errors::New("the AddAccount stream is closed");
  return e;
}

// The mutex is held during the stream's send, so Close cannot return while the stream is in use.
errors::Status AddAccountSink::SendFirst(const ::helper::AddAccountResponse& m) {
  std::lock_guard lk(mu_);
  if (stream_ == nullptr) return errors::Fail(ErrAddAccountStreamClosed());
  errors::Status st = stream_->Send(m);
  if (!st) {
    stream_ = nullptr;  // nothing may follow a message the app never got
  } else {
    first_sent_ = true;
  }
  // Wakes waiting senders on both outcomes: after a failure they find the null stream and give up
  // instead of waiting for Close.
  opened_.notify_all();
  return st;
}

errors::Status AddAccountSink::Send(const ::helper::AddAccountResponse& m) {
  std::unique_lock lk(mu_);
  // The work may offer update 0 before the handler has sent the id. After Close both conditions
  // can hold, so the stream is tested again below.
  opened_.wait(lk, [&] { return first_sent_ || stream_ == nullptr; });
  if (stream_ == nullptr) return errors::Fail(ErrAddAccountStreamClosed());
  return stream_->Send(m);
}

void AddAccountSink::Close() {
  std::lock_guard lk(mu_);
  stream_ = nullptr;
  // Releases a Send still waiting for the first message; otherwise the work could not end and Run
  // would hang in its join.
  opened_.notify_all();
}

addAccountTask::addAccountTask(const ctx::Context& rpc_ctx, HelperService& svc, std::string url,
                               std::string team_hint, std::shared_ptr<AddAccountSink> serve)
    : rpc_ctx_(rpc_ctx),
      svc_(svc),
      url_(std::move(url)),
      team_hint_(std::move(team_hint)),
      serve_(std::move(serve)) {}

addAccountTask::~addAccountTask() {
  // Destroying a std::thread that is still joinable terminates the program.
  if (work_.joinable()) work_.join();
}

errors::Status addAccountTask::Init(const ctx::Context& c) {
  std::lock_guard lk(status_.SMtx);
  task_ctx_ = c;
  return {};
}

ctx::Context addAccountTask::TaskContext() const {
  std::lock_guard lk(status_.SMtx);
  return task_ctx_;
}

void addAccountTask::Run() {
  const ctx::Context task_ctx = TaskContext();
  if (auto st = conc::StartThreadInto(work_, [this, task_ctx] { Work(task_ctx); }); !st) {
    // Without a thread the work runs here: the stream still gets its
    // outcome and the handler its done signal.
    slog::Default().Error("rpc: AddAccount could not start its work", logfields::Error(st.error()));
    Work(task_ctx);
    return;
  }
  // Ends with the task or with the stream, whichever is first. A finished enrolment arrives here
  // indirectly: done_ fires, the handler leaves and cancels the task, and that ends this wait.
  auto [either, cancel] = ctx::WithCancel(task_ctx);
  {
    ctx::Registration stream_ended = rpc_ctx_.OnDone(cancel);
    either.Wait();
  }
  cancel();
  work_.join();
}

void addAccountTask::Work(const ctx::Context& c) {
  // Kept for SaveChange, which is given no context of its own.
  work_ctx_ = c;
  if (errors::Status st = addAccount(c); !st) {
    ::helper::AddAccountResponse m;
    m.mutable_error()->set_reason(st.error().Message());
    // If the app cannot be told, the log is the last place for the original error, so it is added
    // as the cause.
    if (errors::Status sent = serve_->Send(m); !sent) {
      slog::Default().Error("Error sending error response", logfields::Error(sent.error()),
                            logfields::KeyError("cause", st.error()));
    }
  }
  // Must come after the error message: the handler leaves on this signal and closes the sink,
  // which would drop a later send.
  done_.Fire();
}

errors::Status addAccountTask::addAccount(const ctx::Context& c) {
  const slog::Logger log = slog::Default();
  auto opts = svc_.ClientOptions(c);
  if (!opts) return errors::Fail(opts.error());
  auto client = client::sdk::NewClientEnrollmentClient(url_, *opts);
  if (!client) {
    return errors::Fail(errors::Errorf("rpc: AddAccount invalid Client URL: %w", client.error()));
  }
  // With Replace false, enrolling an account that already exists fails instead of overwriting it.
  auto added = local::enroll::Enroll(
      c, *this, **client,
      {.TeamHint = team_hint_, .URL = url_, .SetDefault = true, .Replace = false});
  if (!added) {
    log.Error("rpc: AddAccount enroll failed", logfields::Error(added.error()));
    return errors::Fail(added.error());
  }
  log.Info("rpc: AddAccount complete", slog::String("team", added->Name),
           slog::String("id", added->ID), slog::String("username", added->User));
  return {};
}

void addAccountTask::AddAccountUpdateState(local::enroll::AddAccountStatus status) {
  ::helper::AddAccountResponse m;
  // The cast needs both enums to use the same numbers; a change to one has to be made in the
  // other.
  m.mutable_update()->set_status(static_cast<::helper::AddAccountStatus>(status));
  if (errors::Status st = serve_->Send(m); !st) {
    // A lost update does not stop the enrolment; cancelling the context does.
    slog::Default().Error("rpc: AddAccount update status failed", logfields::Error(st.error()));
  }
}

errors::Result<client::sdk::Options> addAccountTask::ClientOptions(const ctx::Context& c) {
  return svc_.ClientOptions(c);
}

void addAccountTask::OpenURL(std::string_view url, std::string_view) {
  // A page that does not open is not fatal: the user may open it by hand,
  // and the enrolment keeps waiting for the approval.
  if (errors::Status st = svc_.OpenBrowserURL(rpc_ctx_, url); !st) {
    slog::Default().Error("Error opening browser", logfields::Error(st.error()),
                          logfields::URL("url", url));
  }
}

errors::Result<local::state::State*> addAccountTask::StateIgnoreOptions() {
  auto st = svc_.state();
  if (!st) return errors::Fail(st.error());
  // The returned pointer refers to this member, so the next call replaces the state behind it.
  // Editing it saves nothing; changes go through SaveChange.
  loaded_ = std::move(*st);
  return &*loaded_;
}

errors::Status addAccountTask::SaveChange(const local::state::StateChange& change) {
  auto saved = local::state::UpdateStateFile(work_ctx_, change, svc_.StateLockOptions());
  if (!saved) return errors::Fail(saved.error());
  return {};
}

errors::Status addAccountTask::CheckSaveChange() {
  // Uses the directory from the same lock options as SaveChange, so check and save concern the
  // same place.
  return local::state::CheckUpdatable(svc_.StateLockOptions().dir);
}

errors::Result<std::string> addAccountTask::DeviceFacts(const ctx::Context& c) {
  return svc_.DeviceFacts(c);
}

}  // namespace local::helper
