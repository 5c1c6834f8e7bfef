// The login task: signs the user in to one account through the service's
// browser login and stores the new client token, while the task list shows
// the step it is at and the accounts list shows the account as logging in.
//
// Threads: made and Init-ed on the Login call's thread, Run on the task
// manager's thread for it; the status fields are read by the task list
// under the status lock.
#pragma once

#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/state/state.h"
#include "svc/helper/helper.h"
#include "tasks/tasks.h"

namespace local::helper {

class HelperService;

class loginTask final : public tasks::Task, public svc::helper::TaskTyper {
 public:
  // account: the record found when the call came in; only its id is used,
  // since the task reloads the state before it works.
  loginTask(HelperService& svc, local::state::TeamState account);

  tasks::status::Status& GetStatus() override { return status_; }
  // Sets the status account id and stores the context; never fails.
  errors::Status Init(const ctx::Context& c) override;
  // Announces an accounts update to a watcher (waiting for one), then logs
  // in; a failure is logged, never stored in the status.
  void Run() override;
  ::helper::TaskType HelperTaskType() const override { return ::helper::TT_LOGIN; }

 private:
  errors::Status tryToLogin(const ctx::Context& c);
  void SetAction(std::string_view action);

  tasks::status::Status status_;
  ctx::Context ctx_;  // under status_.SMtx
  HelperService& svc_;
  const local::state::TeamState account_;
};

}  // namespace local::helper
