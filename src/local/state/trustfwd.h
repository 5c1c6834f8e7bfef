// What the account state needs of client trust forwarding: a command run on
// a remote host under trust forwarding, with no account of its own, borrows
// the forwarding peer's current account. The peer is reached through the
// socket named by VDK_AUTH_SOCK. The way to reach it is a value (a socket
// lookup and a client maker) so tests and the trust-forwarding code can
// supply their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace local::state {

// The forwarding peer's current account.
struct TeamInfoResponse {
  std::string id;
  std::string name;
  std::string user;
  std::string url;
};

// A connection to the forwarding peer; destroying it closes the connection.
class TeamInfoClient {
 public:
  virtual ~TeamInfoClient() = default;
  // Asks the peer for its current account. A peer that cannot be reached
  // fails here (making the client does not connect).
  virtual errors::Result<TeamInfoResponse> TeamInfoRequest(const ctx::Context& c) = 0;
};

struct TrustForwarding {
  // The socket path of the forwarding peer; empty when there is none.
  std::function<std::string()> socket_file;
  // A client for the socket path (never empty when called).
  std::function<errors::Result<std::unique_ptr<TeamInfoClient>>(const ctx::Context&,
                                                                std::string_view)>
      make_client;
};

// VDK_AUTH_SOCK and the program's trust-forwarding client
// (clienttrustforwarding/client).
const TrustForwarding& DefaultTrustForwarding();

}  // namespace local::state
