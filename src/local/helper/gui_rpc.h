// guiRPC: the helper's implementation of helper.Agent, the service the
// desktop app calls, and (through Relay) the process's Activities. It keeps
// no account data: every call that needs the accounts loads the state file
// afresh, and every change is applied under the state lock to the file as
// it is then. Longer work (enrolment, login, links) runs as tasks of the
// helper's task manager.
//
// Threads: every operation may run on several RPC threads at once.
#pragma once

#include <memory>
#include <string>

#include "local/helper/agent.h"
#include "local/helper/relay.h"
#include "local/state/state.h"
#include "tasks/tasks.h"
#include "timestamp/timestamp.h"

namespace local::helper {

class HelperService;

// The app's view of one account at now: "<user>@<team>" as its name,
// AS_ACTIVE while the client token's expiry is set and not past (an expiry
// of exactly now counts), IT_PUBLIC_SAAS when the URL holds the public
// hosted service's host followed by "/", the default flag as given.
::helper::Account teamStateToAccount(const local::state::TeamState& t, bool is_default,
                                     const timestamp::Time& now);

class guiRPC final : public AgentServer, public Relay {
 public:
  // The service record outlives this implementation.
  explicit guiRPC(HelperService& svc);

  // Always kRequiredCommonName.
  std::string RequiredCommonName() const override;

  errors::Result<::helper::GetAccountsResponse> GetAccounts(
      const ctx::Context& c, const ::helper::GetAccountsRequest& req) override;
  errors::Result<::helper::GetTasksResponse> GetTasks(
      const ctx::Context& c, const ::helper::GetTasksRequest& req) override;
  errors::Result<::helper::CancelTaskResponse> CancelTask(
      const ctx::Context& c, const ::helper::CancelTaskRequest& req) override;
  errors::Status Watch(const ::helper::WatchRequest& req, Agent_WatchServer& stream) override;
  errors::Result<::helper::OpenDashboardResponse> OpenDashboard(
      const ctx::Context& c, const ::helper::OpenDashboardRequest& req) override;
  errors::Result<::helper::HandleURLResponse> HandleURL(
      const ctx::Context& c, const ::helper::HandleURLRequest& req) override;
  errors::Result<::helper::LoginResponse> Login(const ctx::Context& c,
                                                const ::helper::LoginRequest& req) override;
  errors::Result<::helper::LogoutResponse> Logout(const ctx::Context& c,
                                                  const ::helper::LogoutRequest& req) override;
  errors::Result<::helper::UseAccountResponse> UseAccount(
      const ctx::Context& c, const ::helper::UseAccountRequest& req) override;
  errors::Result<::helper::RemoveAccountResponse> RemoveAccount(
      const ctx::Context& c, const ::helper::RemoveAccountRequest& req) override;
  errors::Status AddAccount(const ::helper::AddAccountRequest& req,
                            Agent_AddAccountServer& stream) override;
  errors::Status UIActions(Agent_UIActionsServer& stream) override;

  // Adds the task to the helper's task manager (which Inits it and runs it
  // on a thread of its own) and returns its id, or Init's error.
  errors::Result<std::string> createTask(std::shared_ptr<tasks::Task> task);

 private:
  HelperService& svc_;
};

}  // namespace local::helper
