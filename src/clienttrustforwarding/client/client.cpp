#include "clienttrustforwarding/client/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdlib>

#include "rpcstatus/rpcstatus.h"
#include "trace/trace.h"
#include "utils/utils.h"

namespace clienttrustforwarding::client {

namespace {

// The random part of a socket name.
constexpr size_t kSocketNameLetters = 36;

trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer(std::string(kTracerName)); }

// Runs one unary call under c: its deadline goes with the call and its end
// cancels the call.
template <class Resp, class Call>
errors::Result<Resp> Unary(const ctx::Context& c, Call call) {
  if (c.Done()) return errors::Fail(c.Err());
  grpc::ClientContext rpc;
  if (auto deadline = c.Deadline()) {
    const auto left = *deadline - ctx::Clock::now();
    rpc.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // A deadline is gRPC's own to enforce (with its own status); only a
  // cancellation needs passing on.
  ctx::Registration reg = c.OnDone([&rpc, &c] {
    if (!errors::Is(c.Err(), ctx::DeadlineExceeded())) rpc.TryCancel();
  });
  Resp resp;
  const grpc::Status status = call(&rpc, &resp);
  reg.Reset();
  if (!status.ok()) {
    return errors::Fail(
        rpcstatus::New(static_cast<rpcstatus::Code>(status.error_code()), status.error_message()));
  }
  return resp;
}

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
  return Unary<TeamInfoResponse>(c, [&](grpc::ClientContext* rpc, TeamInfoResponse* resp) {
    return stub_->RequestTeamInfo(rpc, req, resp);
  });
}

errors::Result<PingResponse> Client::PingRequest(const ctx::Context& c) {
  auto [sc, span] = Tracer().Start(c, "ctf.client.Ping");
  client_trust_forwarding::PingRequest req;
  auto resp = Unary<PingResponse>(
      sc, [&](grpc::ClientContext* rpc, PingResponse* out) { return stub_->Ping(rpc, req, out); });
  span->End();
  return resp;
}

errors::Result<TrustForwardResponse> Client::ForwardTrustTokenRequest(
    const ctx::Context& c, const TrustForwardRequest& req) {
  auto [sc, span] = Tracer().Start(c, "ctf.client.ForwardTrustToken");
  auto resp =
      Unary<TrustForwardResponse>(sc, [&](grpc::ClientContext* rpc, TrustForwardResponse* out) {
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
