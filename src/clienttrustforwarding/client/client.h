// The asking side of client trust forwarding. A command on a remote host,
// inside an SSH session the bridge opened, reaches the user's own computer
// through the Unix socket named by VDK_AUTH_SOCK and asks it for the
// account's team information or for a short-lived token of the account.
// The protocol is gRPC on that socket without transport security: who may
// connect is decided by the socket's permissions on the remote host.
//
// A Client holds no mutable state; its calls may run from several threads
// at once over its one connection, which destroying the Client closes. The
// connection is made at the first call, and checks who serves the socket.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client_trust_forwarding.grpc.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "utils/ugrpc/client.h"

namespace clienttrustforwarding::client {

inline constexpr std::string_view kAuthSockEnv = "VDK_AUTH_SOCK";
// Where the bridge makes the forwarding sockets on a remote host.
inline constexpr std::string_view kSocketDir = "/var/run/vdkd/client_trust_forwarding";
// The tracer of the client's spans.
inline constexpr std::string_view kTracerName = "clienttrustforwarding/client";
// A forwarded token with less than this left is not used.
inline constexpr std::chrono::seconds kMinTokenLife{15};

// The value of VDK_AUTH_SOCK, empty when unset: the socket a forwarding
// peer made available to this process.
std::string GetSocketFile();

// A new socket path for user on a remote host: kSocketDir, the user name,
// then 36 random letters with ".sock". Sets nothing; every call gives a new
// name.
std::string SetSocketFile(std::string_view user);

using TrustForwardRequest = client_trust_forwarding::TrustForwardRequest;
using TrustForwardResponse = client_trust_forwarding::TrustForwardResponse;
using TeamInfoResponse = client_trust_forwarding::TeamInfoResponse;
using PingResponse = client_trust_forwarding::PingResponse;

// Whether the answer's token has less than kMinTokenLife left at now (or is
// past). An answer without expires_at never expires.
bool IsTrustForwardResponseExpired(const TrustForwardResponse& resp,
                                   std::chrono::system_clock::time_point now);
bool IsTrustForwardResponseExpired(const TrustForwardResponse& resp);

// The stream to the trust socket at path, after checking that the process
// serving it runs as this process's user (SO_PEERCRED): a socket of another
// user could be anybody's, and a token request hands it the caller's trust.
// Fails, before any byte is sent, with the connect's error or "trust
// forwarding socket %s is served by uid %d, not %d".
errors::Result<std::shared_ptr<ssh::Stream>> DialSocket(const ctx::Context& c,
                                                        const std::string& path);

class Client {
 public:
  explicit Client(std::shared_ptr<utils::ugrpc::ClientConn> conn);
  // Closes the connection; later calls connect again. Idempotent.
  void Close();

  // Each call sends one request, without retry; c bounds it (its deadline
  // goes with the call, and its end cancels the call). Failures come back
  // as rpcstatus errors: Unavailable when nothing listens on the socket or
  // another user serves it,
  // DeadlineExceeded or Cancelled when c ended, the peer's own status
  // otherwise. Nothing is logged.

  // The peer's current account.
  errors::Result<TeamInfoResponse> TeamInfoRequest(const ctx::Context& c);
  // Traced as "ctf.client.Ping".
  errors::Result<PingResponse> PingRequest(const ctx::Context& c);
  // A token of the peer's account; req is sent as it is. Traced as
  // "ctf.client.ForwardTrustToken".
  errors::Result<TrustForwardResponse> ForwardTrustTokenRequest(const ctx::Context& c,
                                                                const TrustForwardRequest& req);

 private:
  std::shared_ptr<utils::ugrpc::ClientConn> conn_;
};

// A client of the peer at socket_path (GetSocketFile when empty), without
// transport security. Fails with "invalid socket file" when both are empty.
// Making it does not connect: a missing socket shows as a failure of the
// first call.
errors::Result<std::unique_ptr<Client>> MakeClient(const ctx::Context& c,
                                                   std::string_view socket_path);

}  // namespace clienttrustforwarding::client
