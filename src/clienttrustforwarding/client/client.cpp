#include "clienttrustforwarding/client/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdlib>

#include "trace/trace.h"
#include "utils/ugrpc/client.h"
#include "utils/utils.h"

namespace clienttrustforwarding::client {

namespace {

// The random part of a socket name.
constexpr size_t kSocketNameLetters = 36;

trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer(std::string(kTracerName)); }

}  // namespace

std::string GetSocketFile() {
  const char* v = std::getenv(std::string(kAuthSockEnv).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string SetSocketFile(std::string_view user) {
  return std::string(kSocketDir) + "/" + std::string(user) + "/" +
         utils::RandString(kSocketNameLetters) + ".sock";
}

bool IsTrustForwardResponseExpired(const TrustForwardResponse& resp,
                                   std::chrono::system_clock::time_point now) {
  if (!resp.has_expires_at()) return false;
  const auto expires = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(resp.expires_at().seconds()) +
          std::chrono::nanoseconds(resp.expires_at().nanos())));
  return expires - now < kMinTokenLife;
}

bool IsTrustForwardResponseExpired(const TrustForwardResponse& resp) {
  return IsTrustForwardResponseExpired(resp, std::chrono::system_clock::now());
}

Client::Client(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      stub_(client_trust_forwarding::ClientTrustForwarding::NewStub(channel_)) {}

errors::Result<TeamInfoResponse> Client::TeamInfoRequest(const ctx::Context& c) {
  client_trust_forwarding::TeamInfoRequest req;
  return utils::ugrpc::Invoke<TeamInfoResponse>(
      c, [&](grpc::ClientContext* rpc, TeamInfoResponse* resp) {
        return stub_->RequestTeamInfo(rpc, req, resp);
      });
}

errors::Result<PingResponse> Client::PingRequest(const ctx::Context& c) {
  auto [sc, span] = Tracer().Start(c, "ctf.client.Ping");
  client_trust_forwarding::PingRequest req;
  auto resp = utils::ugrpc::Invoke<PingResponse>(
      sc, [&](grpc::ClientContext* rpc, PingResponse* out) { return stub_->Ping(rpc, req, out); });
  span->End();
  return resp;
}

errors::Result<TrustForwardResponse> Client::ForwardTrustTokenRequest(
    const ctx::Context& c, const TrustForwardRequest& req) {
  auto [sc, span] = Tracer().Start(c, "ctf.client.ForwardTrustToken");
  auto resp = utils::ugrpc::Invoke<TrustForwardResponse>(
      sc, [&](grpc::ClientContext* rpc, TrustForwardResponse* out) {
        return stub_->RequestTrustForwardToken(rpc, req, out);
      });
  span->End();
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
