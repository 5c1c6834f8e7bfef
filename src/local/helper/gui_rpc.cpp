#include "local/helper/gui_rpc.h"

#include "local/helper/helper.h"

namespace local::helper {

guiRPC::guiRPC(HelperService& svc) : svc_(svc) {}

std::string guiRPC::RequiredCommonName() const { return std::string(kRequiredCommonName); }

errors::Result<::helper::GetAccountsResponse> guiRPC::GetAccounts(
    const ctx::Context&, const ::helper::GetAccountsRequest&) {
  return errors::Fail(Unimplemented("GetAccounts"));
}

errors::Result<::helper::GetTasksResponse> guiRPC::GetTasks(const ctx::Context&,
                                                            const ::helper::GetTasksRequest&) {
  return errors::Fail(Unimplemented("GetTasks"));
}

errors::Result<::helper::CancelTaskResponse> guiRPC::CancelTask(
    const ctx::Context&, const ::helper::CancelTaskRequest&) {
  return errors::Fail(Unimplemented("CancelTask"));
}

errors::Status guiRPC::Watch(const ::helper::WatchRequest&, Agent_WatchServer& stream) {
  return svc_.Watch(stream);
}

errors::Result<::helper::OpenDashboardResponse> guiRPC::OpenDashboard(
    const ctx::Context&, const ::helper::OpenDashboardRequest&) {
  return errors::Fail(Unimplemented("OpenDashboard"));
}

errors::Result<::helper::HandleURLResponse> guiRPC::HandleURL(const ctx::Context&,
                                                              const ::helper::HandleURLRequest&) {
  return errors::Fail(Unimplemented("HandleURL"));
}

errors::Result<::helper::LoginResponse> guiRPC::Login(const ctx::Context&,
                                                      const ::helper::LoginRequest&) {
  return errors::Fail(Unimplemented("Login"));
}

errors::Result<::helper::LogoutResponse> guiRPC::Logout(const ctx::Context&,
                                                        const ::helper::LogoutRequest&) {
  return errors::Fail(Unimplemented("Logout"));
}

errors::Result<::helper::UseAccountResponse> guiRPC::UseAccount(
    const ctx::Context&, const ::helper::UseAccountRequest&) {
  return errors::Fail(Unimplemented("UseAccount"));
}

errors::Result<::helper::RemoveAccountResponse> guiRPC::RemoveAccount(
    const ctx::Context&, const ::helper::RemoveAccountRequest&) {
  return errors::Fail(Unimplemented("RemoveAccount"));
}

errors::Status guiRPC::AddAccount(const ::helper::AddAccountRequest&, Agent_AddAccountServer&) {
  return errors::Fail(Unimplemented("AddAccount"));
}

errors::Status guiRPC::UIActions(Agent_UIActionsServer& stream) { return RunUIActions(stream); }

}  // namespace local::helper
