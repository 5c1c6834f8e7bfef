// The enrolment of one AddAccount call: the stream's guarded sink and the
// background task that runs the browser enrolment with the desktop app as
// its user side (progress as update messages, failure as one error
// message).
//
// Threads: three take part. The RPC thread of the call sends the task's id
// and then waits; the task manager's thread runs Run; Run starts the
// enrolment work on a thread of its own and joins it before returning. All
// three send through one AddAccountSink.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "conc/event.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "helper.pb.h"
#include "local/enroll/enroll.h"
#include "local/helper/agent.h"
#include "svc/helper/helper.h"
#include "tasks/tasks.h"

namespace local::helper {

class HelperService;

// "the AddAccount stream is closed": a send after the call's handler
// returned (the RPC library's stream object is gone by then).
const errors::Error& ErrAddAccountStreamClosed();

// Every message of one AddAccount stream goes through here: one send at a
// time, the task's id first (a message offered earlier waits for it), and
// none once the handler has returned.
class AddAccountSink {
 public:
  // stream lives until Close returns.
  explicit AddAccountSink(Agent_AddAccountServer& stream) : stream_(&stream) {}
  AddAccountSink(const AddAccountSink&) = delete;
  AddAccountSink& operator=(const AddAccountSink&) = delete;

  // Sends the first message and opens the way for the others. Fails with
  // the stream's error (the others then fail too) or, after Close, with
  // ErrAddAccountStreamClosed.
  errors::Status SendFirst(const ::helper::AddAccountResponse& m);
  // Waits until the first message went out, then sends m. Fails with the
  // stream's error, or with ErrAddAccountStreamClosed once the handler has
  // returned or the first message could not be sent.
  errors::Status Send(const ::helper::AddAccountResponse& m);
  // No send after this; waits for a send in progress.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  Agent_AddAccountServer* stream_;  // null once closed
  bool first_sent_ = false;
};

// The background task of one AddAccount call. It sets no status field: the
// task list shows it with empty title, action and account id.
class addAccountTask final : public tasks::Task,
                             public svc::helper::TaskTyper,
                             public local::enroll::EnrollUI {
 public:
  // url is the normalised enrolment URL; rpc_ctx the stream's context.
  addAccountTask(const ctx::Context& rpc_ctx, HelperService& svc, std::string url,
                 std::string team_hint, std::shared_ptr<AddAccountSink> serve);
  // Joins the enrolment work if Run never did.
  ~addAccountTask() override;

  tasks::status::Status& GetStatus() override { return status_; }
  // Stores the task's context; never fails.
  errors::Status Init(const ctx::Context& c) override;
  // Starts the enrolment work, waits until the stream or the task ends,
  // then joins the work (it works on the task's context, which the
  // handler cancels as it returns, so it ends promptly).
  void Run() override;
  ::helper::TaskType HelperTaskType() const override { return ::helper::TT_ADD_ACCOUNT; }

  // Closed when the enrolment work has ended, whatever its outcome.
  const conc::Event& Done() const { return done_; }

  // EnrollUI: progress as update messages, the helper's client options,
  // its browser, its state file (through the state lock) and its device
  // facts.
  void AddAccountUpdateState(local::enroll::AddAccountStatus status) override;
  errors::Result<client::sdk::Options> ClientOptions(const ctx::Context& c) override;
  void OpenURL(std::string_view url, std::string_view purpose) override;
  errors::Result<local::state::State*> StateIgnoreOptions() override;
  errors::Status SaveChange(const local::state::StateChange& change) override;
  errors::Status CheckSaveChange() override;
  errors::Result<std::string> DeviceFacts(const ctx::Context& c) override;

 private:
  // The enrolment work on the task's context: addAccount, then the error
  // message on failure, then done.
  void Work(const ctx::Context& c);
  errors::Status addAccount(const ctx::Context& c);
  ctx::Context TaskContext() const;

  tasks::status::Status status_;
  ctx::Context task_ctx_;  // under status_.SMtx
  const ctx::Context rpc_ctx_;
  HelperService& svc_;
  const std::string url_;
  const std::string team_hint_;
  conc::Event done_;
  const std::shared_ptr<AddAccountSink> serve_;
  std::thread work_;
  // Only the work thread touches these.
  ctx::Context work_ctx_;
  std::optional<local::state::State> loaded_;
};

}  // namespace local::helper
