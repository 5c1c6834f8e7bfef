// The asking side of client trust forwarding, as far as the account state
// needs it: a command on a remote host with no account of its own asks the
// forwarding peer, over the Unix socket named by VDK_AUTH_SOCK, for the
// peer's current account. A Client is used from one thread at a time;
// destroying it closes its connection.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <string_view>

#include "client_trust_forwarding.grpc.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace clienttrustforwarding::client {

inline constexpr std::string_view kAuthSockEnv = "VDK_AUTH_SOCK";

// The value of VDK_AUTH_SOCK, empty when unset: the socket a forwarding
// peer made available to this process.
std::string GetSocketFile();

using TeamInfoResponse = client_trust_forwarding::TeamInfoResponse;

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel);
  // The peer's current account. An RPC failure (Unavailable when nothing
  // listens on the socket) comes back as an rpcstatus error; the call ends
  // when c does.
  errors::Result<TeamInfoResponse> TeamInfoRequest(const ctx::Context& c);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<client_trust_forwarding::ClientTrustForwarding::Stub> stub_;
};

// A client of the peer at socket_path (GetSocketFile when empty), without
// transport security. Fails with "invalid socket file" when both are empty.
// Making it does not connect: a missing socket shows as a failure of the
// first call.
errors::Result<std::unique_ptr<Client>> MakeClient(const ctx::Context& c,
                                                   std::string_view socket_path);

}  // namespace clienttrustforwarding::client
