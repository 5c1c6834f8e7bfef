#include "local/helper/agent.h"

#include "local/helper/writer_stream.h"
#include "rpcstatus/rpcstatus.h"
#include "stream/stream.h"
#include "utils/ugrpc/server.h"

namespace local::helper {

namespace {

using detail::Sendable;
using detail::StatusOf;
using detail::StreamEnded;
using detail::WriterStream;

std::string MethodName(std::string_view name) {
  return "/" + std::string(kAgentService) + "/" + std::string(name);
}

class UIActionsStream final : public Agent_UIActionsServer {
 public:
  using Stream = grpc::ServerReaderWriter<::helper::UIActionResponse, ::helper::UIActionRequest>;
  UIActionsStream(const ctx::Context& c, Stream* s) : ctx_(c), s_(s) {}
  const ctx::Context& Context() const override { return ctx_; }
  errors::Status Send(const ::helper::UIActionResponse& m) override {
    if (auto st = Sendable(m); !st) return st;
    if (!s_->Write(m)) return errors::Fail(StreamEnded(ctx_));
    return {};
  }
  errors::Result<::helper::UIActionRequest> Recv() override {
    ::helper::UIActionRequest m;
    if (!s_->Read(&m)) return errors::Fail(StreamEnded(ctx_));
    return m;
  }

 private:
  const ctx::Context& ctx_;
  Stream* s_;
};

}  // namespace

errors::Error Unimplemented(std::string_view method) {
  return rpcstatus::New(rpcstatus::Code::kUnimplemented,
                        "method " + std::string(method) + " not implemented");
}

AgentService::AgentService(std::shared_ptr<AgentServer> impl, std::shared_ptr<Interceptors> icp)
    : impl_(std::move(impl)), icp_(std::move(icp)) {}

template <class Req, class Resp, class Op>
grpc::Status AgentService::Unary(grpc::ServerContext* call, std::string_view name, const Req* req,
                                 Resp* resp, Op op) {
  return icp_->Run(call, impl_.get(), MethodName(name), [&](const ctx::Context& c) {
    errors::Result<Resp> r = ((*impl_).*op)(c, *req);
    if (!r) return utils::ugrpc::ToStatus(r.error());
    if (auto st = Sendable(*r); !st) return utils::ugrpc::ToStatus(st.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

grpc::Status AgentService::GetAccounts(grpc::ServerContext* call,
                                       const ::helper::GetAccountsRequest* req,
                                       ::helper::GetAccountsResponse* resp) {
  return Unary(call, "GetAccounts", req, resp, &AgentServer::GetAccounts);
}

grpc::Status AgentService::GetTasks(grpc::ServerContext* call, const ::helper::GetTasksRequest* req,
                                    ::helper::GetTasksResponse* resp) {
  return Unary(call, "GetTasks", req, resp, &AgentServer::GetTasks);
}

grpc::Status AgentService::CancelTask(grpc::ServerContext* call,
                                      const ::helper::CancelTaskRequest* req,
                                      ::helper::CancelTaskResponse* resp) {
  return Unary(call, "CancelTask", req, resp, &AgentServer::CancelTask);
}

grpc::Status AgentService::Watch(grpc::ServerContext* call, const ::helper::WatchRequest* req,
                                 grpc::ServerWriter<::helper::WatchEvent>* writer) {
  return icp_->Run(call, impl_.get(), MethodName("Watch"), [&](const ctx::Context& c) {
    WriterStream<Agent_WatchServer, ::helper::WatchEvent> s(c, writer);
    return StatusOf(impl_->Watch(*req, s));
  });
}

grpc::Status AgentService::OpenDashboard(grpc::ServerContext* call,
                                         const ::helper::OpenDashboardRequest* req,
                                         ::helper::OpenDashboardResponse* resp) {
  return Unary(call, "OpenDashboard", req, resp, &AgentServer::OpenDashboard);
}

grpc::Status AgentService::HandleURL(grpc::ServerContext* call,
                                     const ::helper::HandleURLRequest* req,
                                     ::helper::HandleURLResponse* resp) {
  return Unary(call, "HandleURL", req, resp, &AgentServer::HandleURL);
}

grpc::Status AgentService::Login(grpc::ServerContext* call, const ::helper::LoginRequest* req,
                                 ::helper::LoginResponse* resp) {
  return Unary(call, "Login", req, resp, &AgentServer::Login);
}

grpc::Status AgentService::Logout(grpc::ServerContext* call, const ::helper::LogoutRequest* req,
                                  ::helper::LogoutResponse* resp) {
  return Unary(call, "Logout", req, resp, &AgentServer::Logout);
}

grpc::Status AgentService::UseAccount(grpc::ServerContext* call,
                                      const ::helper::UseAccountRequest* req,
                                      ::helper::UseAccountResponse* resp) {
  return Unary(call, "UseAccount", req, resp, &AgentServer::UseAccount);
}

grpc::Status AgentService::RemoveAccount(grpc::ServerContext* call,
                                         const ::helper::RemoveAccountRequest* req,
                                         ::helper::RemoveAccountResponse* resp) {
  return Unary(call, "RemoveAccount", req, resp, &AgentServer::RemoveAccount);
}

grpc::Status AgentService::AddAccount(grpc::ServerContext* call,
                                      const ::helper::AddAccountRequest* req,
                                      grpc::ServerWriter<::helper::AddAccountResponse>* writer) {
  return icp_->Run(call, impl_.get(), MethodName("AddAccount"), [&](const ctx::Context& c) {
    WriterStream<Agent_AddAccountServer, ::helper::AddAccountResponse> s(c, writer);
    return StatusOf(impl_->AddAccount(*req, s));
  });
}

grpc::Status AgentService::UIActions(
    grpc::ServerContext* call,
    grpc::ServerReaderWriter<::helper::UIActionResponse, ::helper::UIActionRequest>* stream) {
  return icp_->Run(call, impl_.get(), MethodName("UIActions"), [&](const ctx::Context& c) {
    UIActionsStream s(c, stream);
    return StatusOf(impl_->UIActions(s));
  });
}

}  // namespace local::helper
