#include "clienttrustforwarding/client/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdlib>

#include "rpcstatus/rpcstatus.h"

namespace clienttrustforwarding::client {

std::string GetSocketFile() {
  const char* v = std::getenv(std::string(kAuthSockEnv).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Client::Client(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      stub_(client_trust_forwarding::ClientTrustForwarding::NewStub(channel_)) {}

errors::Result<TeamInfoResponse> Client::TeamInfoRequest(const ctx::Context& c) {
  if (c.Done()) return errors::Fail(c.Err());
  grpc::ClientContext call;
  if (auto deadline = c.Deadline()) {
    const auto left = *deadline - ctx::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  ctx::Registration reg = c.OnDone([&call] { call.TryCancel(); });
  client_trust_forwarding::TeamInfoRequest req;
  TeamInfoResponse resp;
  const grpc::Status status = stub_->RequestTeamInfo(&call, req, &resp);
  reg.Reset();
  if (!status.ok()) {
    return errors::Fail(
        rpcstatus::New(static_cast<rpcstatus::Code>(status.error_code()), status.error_message()));
  }
  return resp;
}

errors::Result<std::unique_ptr<Client>> MakeClient(const ctx::Context&,
                                                   std::string_view socket_path) {
  std::string path(socket_path);
  if (path.empty()) path = GetSocketFile();
  if (path.empty()) return errors::Fail(errors::New("invalid socket file"));
  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  return std::make_unique<Client>(std::move(channel));
}

}  // namespace clienttrustforwarding::client
