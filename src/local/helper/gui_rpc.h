// guiRPC: the helper's implementation of helper.Agent, the service the
// desktop app calls, and (through Relay) the process's Activities. The
// operations that this build does not offer yet answer Unimplemented,
// naming the method.
//
// Threads: every operation may run on several RPC threads at once.
#pragma once

#include <memory>
#include <string>

#include "local/helper/agent.h"
#include "local/helper/relay.h"

namespace local::helper {

class HelperService;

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

 private:
  HelperService& svc_;
};

}  // namespace local::helper
