// The dispatch layer of the service helper.Agent: the interface an
// implementation provides (AgentServer, one operation per method, taking
// our contexts and answering with our error values), the typed streams of
// the three streaming methods, and the RPC library's service that runs each
// method inside the helper's layers (recovery, common-name check, call
// context) and then the implementation. It keeps no state and decides
// nothing.
//
// An error of an operation reaches the app as utils::ugrpc::ToStatus says:
// an RPC status with its code, a context's end as Canceled or
// DeadlineExceeded, anything else as Unknown with the error's text.
//
// Threads: the RPC library runs every call on a thread of its own, several
// at once on the one implementation; the implementation guards its own
// state. On one stream one thread may send while another receives.
#pragma once

#include <memory>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "helper.grpc.pb.h"
#include "local/helper/interceptors.h"

namespace local::helper {

// The service's full name; a method's is "/helper.Agent/<Method>".
inline constexpr std::string_view kAgentService = "helper.Agent";

class Agent_WatchServer {
 public:
  virtual ~Agent_WatchServer() = default;
  // The call's context.
  virtual const ctx::Context& Context() const = 0;
  // Fails with the call context's error, or stream::ErrEOF() when the call
  // is over.
  virtual errors::Status Send(const ::helper::WatchEvent& m) = 0;
};

class Agent_AddAccountServer {
 public:
  virtual ~Agent_AddAccountServer() = default;
  virtual const ctx::Context& Context() const = 0;
  virtual errors::Status Send(const ::helper::AddAccountResponse& m) = 0;
};

class Agent_UIActionsServer {
 public:
  virtual ~Agent_UIActionsServer() = default;
  virtual const ctx::Context& Context() const = 0;
  virtual errors::Status Send(const ::helper::UIActionResponse& m) = 0;
  // The app's next message; stream::ErrEOF() once it has closed its side,
  // the call context's error when the call ended.
  virtual errors::Result<::helper::UIActionRequest> Recv() = 0;
};

class AgentServer : public CommonNameRequirement {
 public:
  virtual errors::Result<::helper::GetAccountsResponse> GetAccounts(
      const ctx::Context& c, const ::helper::GetAccountsRequest& req) = 0;
  virtual errors::Result<::helper::GetTasksResponse> GetTasks(
      const ctx::Context& c, const ::helper::GetTasksRequest& req) = 0;
  virtual errors::Result<::helper::CancelTaskResponse> CancelTask(
      const ctx::Context& c, const ::helper::CancelTaskRequest& req) = 0;
  virtual errors::Status Watch(const ::helper::WatchRequest& req, Agent_WatchServer& stream) = 0;
  virtual errors::Result<::helper::OpenDashboardResponse> OpenDashboard(
      const ctx::Context& c, const ::helper::OpenDashboardRequest& req) = 0;
  virtual errors::Result<::helper::HandleURLResponse> HandleURL(
      const ctx::Context& c, const ::helper::HandleURLRequest& req) = 0;
  virtual errors::Result<::helper::LoginResponse> Login(const ctx::Context& c,
                                                        const ::helper::LoginRequest& req) = 0;
  virtual errors::Result<::helper::LogoutResponse> Logout(const ctx::Context& c,
                                                          const ::helper::LogoutRequest& req) = 0;
  virtual errors::Result<::helper::UseAccountResponse> UseAccount(
      const ctx::Context& c, const ::helper::UseAccountRequest& req) = 0;
  virtual errors::Result<::helper::RemoveAccountResponse> RemoveAccount(
      const ctx::Context& c, const ::helper::RemoveAccountRequest& req) = 0;
  virtual errors::Status AddAccount(const ::helper::AddAccountRequest& req,
                                    Agent_AddAccountServer& stream) = 0;
  virtual errors::Status UIActions(Agent_UIActionsServer& stream) = 0;
};

// The status of an operation that is not available: Unimplemented, "method
// <name> not implemented".
errors::Error Unimplemented(std::string_view method);

// helper.Agent on the RPC library, each method inside icp's layers.
class AgentService final : public ::helper::Agent::Service {
 public:
  AgentService(std::shared_ptr<AgentServer> impl, std::shared_ptr<Interceptors> icp);

  grpc::Status GetAccounts(grpc::ServerContext* call, const ::helper::GetAccountsRequest* req,
                           ::helper::GetAccountsResponse* resp) override;
  grpc::Status GetTasks(grpc::ServerContext* call, const ::helper::GetTasksRequest* req,
                        ::helper::GetTasksResponse* resp) override;
  grpc::Status CancelTask(grpc::ServerContext* call, const ::helper::CancelTaskRequest* req,
                          ::helper::CancelTaskResponse* resp) override;
  grpc::Status Watch(grpc::ServerContext* call, const ::helper::WatchRequest* req,
                     grpc::ServerWriter<::helper::WatchEvent>* writer) override;
  grpc::Status OpenDashboard(grpc::ServerContext* call, const ::helper::OpenDashboardRequest* req,
                             ::helper::OpenDashboardResponse* resp) override;
  grpc::Status HandleURL(grpc::ServerContext* call, const ::helper::HandleURLRequest* req,
                         ::helper::HandleURLResponse* resp) override;
  grpc::Status Login(grpc::ServerContext* call, const ::helper::LoginRequest* req,
                     ::helper::LoginResponse* resp) override;
  grpc::Status Logout(grpc::ServerContext* call, const ::helper::LogoutRequest* req,
                      ::helper::LogoutResponse* resp) override;
  grpc::Status UseAccount(grpc::ServerContext* call, const ::helper::UseAccountRequest* req,
                          ::helper::UseAccountResponse* resp) override;
  grpc::Status RemoveAccount(grpc::ServerContext* call, const ::helper::RemoveAccountRequest* req,
                             ::helper::RemoveAccountResponse* resp) override;
  grpc::Status AddAccount(grpc::ServerContext* call, const ::helper::AddAccountRequest* req,
                          grpc::ServerWriter<::helper::AddAccountResponse>* writer) override;
  grpc::Status UIActions(grpc::ServerContext* call,
                         grpc::ServerReaderWriter<::helper::UIActionResponse,
                                                  ::helper::UIActionRequest>* stream) override;

 private:
  template <class Req, class Resp, class Op>
  grpc::Status Unary(grpc::ServerContext* call, std::string_view name, const Req* req, Resp* resp,
                     Op op);

  std::shared_ptr<AgentServer> impl_;
  std::shared_ptr<Interceptors> icp_;
};

}  // namespace local::helper
