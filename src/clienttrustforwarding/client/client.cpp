#include "clienttrustforwarding/client/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "duration/difference.h"
#include "errors/syserr.h"
#include "sysfd/sysfd.h"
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
  // The expiry is the server's: one far from now saturates instead of
  // wrapping into the opposite sign.
  const auto expires = std::chrono::time_point<std::chrono::system_clock, duration::Duration>(
      duration::SaturatingSum(std::chrono::seconds(resp.expires_at().seconds()),
                              std::chrono::nanoseconds(resp.expires_at().nanos())));
  return duration::SaturatingSub(expires, now) < kMinTokenLife;
}

bool IsTrustForwardResponseExpired(const TrustForwardResponse& resp) {
  return IsTrustForwardResponseExpired(resp, std::chrono::system_clock::now());
}

using Stub = client_trust_forwarding::ClientTrustForwarding::Stub;

errors::Result<std::shared_ptr<ssh::Stream>> DialSocket(const ctx::Context&,
                                                        const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return errors::Fail(errors::Errorf("trust forwarding socket %s: the path is too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  sysfd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A local connect does not wait for the peer: it succeeds or fails at once.
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errors::Fail(errors::Errorf("dial unix %s: %w", path, errors::FromErrno(errno)));
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return errors::Fail(errors::Errorf("dial unix %s: %w", path, errors::FromErrno(errno)));
  if (peer.uid != ::geteuid()) {
    return errors::Fail(errors::Errorf("trust forwarding socket %s is served by uid %d, not %d",
                                       path, int64_t(peer.uid), int64_t(::geteuid())));
  }
  auto s = ssh::NewFdStream(fd.get(), fd.get(), true);
  if (!s) return errors::Fail(s.error());
  (void)fd.Release();
  return *s;
}

Client::Client(std::shared_ptr<utils::ugrpc::ClientConn> conn) : conn_(std::move(conn)) {}

void Client::Close() { conn_->Close(); }

errors::Result<TeamInfoResponse> Client::TeamInfoRequest(const ctx::Context& c) {
  client_trust_forwarding::TeamInfoRequest req;
  return utils::ugrpc::Unary<TeamInfoResponse>(
      *conn_, c,
      [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* rpc,
          TeamInfoResponse* resp) { return Stub(ch).RequestTeamInfo(rpc, req, resp); });
}

errors::Result<PingResponse> Client::PingRequest(const ctx::Context& c) {
  auto [sc, span] = Tracer().Start(c, "ctf.client.Ping");
  client_trust_forwarding::PingRequest req;
  auto resp = utils::ugrpc::Unary<PingResponse>(
      *conn_, sc,
      [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* rpc, PingResponse* out) {
        return Stub(ch).Ping(rpc, req, out);
      });
  span->End();
  return resp;
}

errors::Result<TrustForwardResponse> Client::ForwardTrustTokenRequest(
    const ctx::Context& c, const TrustForwardRequest& req) {
  auto [sc, span] = Tracer().Start(c, "ctf.client.ForwardTrustToken");
  auto resp = utils::ugrpc::Unary<TrustForwardResponse>(
      *conn_, sc,
      [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* rpc,
          TrustForwardResponse* out) { return Stub(ch).RequestTrustForwardToken(rpc, req, out); });
  span->End();
  return resp;
}

errors::Result<std::unique_ptr<Client>> MakeClient(const ctx::Context&,
                                                   std::string_view socket_path) {
  std::string path(socket_path);
  if (path.empty()) path = GetSocketFile();
  if (path.empty()) return errors::Fail(errors::New("invalid socket file"));
  auto conn = std::make_shared<utils::ugrpc::ClientConn>(
      path, std::vector<utils::ugrpc::DialOption>{utils::ugrpc::WithContextDialer(DialSocket)});
  return std::make_unique<Client>(std::move(conn));
}

}  // namespace clienttrustforwarding::client
