// The forwarding side of client trust forwarding: the RPC service that a
// bridge runs for one target session, on the connections the target carries
// back from the trust socket it listens on. It hands out the team
// information of the bridge's account and short-lived tokens for the target
// (and the hosts further along that the request names), fetched from the
// service and kept briefly in a sealed disk cache; a bridge that itself runs
// under forwarded trust passes token requests up to its own socket instead.
//
// Callers are not identified: a forwarded connection carries no credentials
// of the remote program, and who may reach the remote socket is decided by
// its permissions on the target. The service decides what a token may reach
// from the target and `via` it is asked for.
//
// Threads: Run blocks its caller until its context ends; the RPC library
// runs each call on a thread of its own, and calls share the Server without
// a lock because nothing in it changes once Run has started serving.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/sdk/forward_trust_client.h"
#include "client_trust_forwarding.grpc.pb.h"
#include "clienttrustforwarding/client/client.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/state/state.h"
#include "localstore/dcache/dcache.h"
#include "utils/ugrpc/server.h"

namespace clienttrustforwarding::server {

// The token cache in the Data directory, and how long its entries live.
inline constexpr std::string_view kCacheName = "ctf_server_cache";
inline constexpr std::chrono::seconds kCacheExpires{120};
inline constexpr std::string_view kTracerName = "clienttrustforwarding/server";
// The name of the serving task.
inline constexpr std::string_view kTaskName = "clienttrustforwarding";

// A request that needs the account when the server has none.
const errors::Error&
ErrNoTeamInfo();  // "error: no valid team info defined for client trust forwarding"
// A token request with neither an upstream socket nor an API client.
const errors::Error&
ErrNoTokenSource();  // "no API client and no upstream trust socket to ask for a token"

using client_trust_forwarding::PingRequest;
using client_trust_forwarding::PingResponse;
using client_trust_forwarding::TeamInfoRequest;
using client_trust_forwarding::TeamInfoResponse;
using client_trust_forwarding::TrustForwardRequest;
using client_trust_forwarding::TrustForwardResponse;

class Server final : public client_trust_forwarding::ClientTrustForwarding::Service {
 public:
  // api may be null (then only an upstream can give tokens); team is the
  // bridge's account, absent when it runs without account state; upstream
  // is the client of this process's own trust socket, or null.
  Server(std::shared_ptr<const ::client::sdk::ForwardTrustClient> api,
         std::shared_ptr<utils::ugrpc::Listener> listener, std::string target,
         std::optional<local::state::TeamState> team, std::shared_ptr<client::Client> upstream);
  ~Server() override;

  // Opens the token cache (kCacheName in c's Data directory) and c's
  // secret box, routes the RPC library's log into the program's log, and
  // serves the listener as the task kTaskName until c ends (also when the
  // listener failed earlier). Fails only when the cache, the box or the
  // task cannot be had.
  errors::Status Run(const ctx::Context& c);
  // Closes the listener and the upstream connection. Idempotent.
  void Close();

  // The three methods, as values. Failures: ErrNoTeamInfo, the cache's,
  // the API's, the upstream's or the cache write's error.
  errors::Result<TeamInfoResponse> TeamInfo(const ctx::Context& c);
  PingResponse PingCall(const ctx::Context& c);
  errors::Result<TrustForwardResponse> TrustForwardToken(const ctx::Context& c,
                                                         const TrustForwardRequest& req);

  // The RPC library's entry points: each call runs under Run's context
  // with the call's deadline; a failure becomes status Unknown with its
  // text (Cancelled or DeadlineExceeded for an ended context).
  grpc::Status RequestTeamInfo(grpc::ServerContext* sc, const TeamInfoRequest* req,
                               TeamInfoResponse* resp) override;
  grpc::Status Ping(grpc::ServerContext* sc, const PingRequest* req, PingResponse* resp) override;
  grpc::Status RequestTrustForwardToken(grpc::ServerContext* sc, const TrustForwardRequest* req,
                                        TrustForwardResponse* resp) override;

 private:
  std::pair<ctx::Context, ctx::CancelFunc> CallContext(const grpc::ServerContext& sc) const;

  const std::string target_;
  const std::shared_ptr<client::Client> ctfClient_;
  const std::shared_ptr<const ::client::sdk::ForwardTrustClient> client_;
  const std::shared_ptr<utils::ugrpc::Listener> listener_;
  const std::optional<local::state::TeamState> teamState_;
  std::unique_ptr<localstore::dcache::Cache> ctfCache_;
  ctx::Context runCtx_ = ctx::Background();
};

// The server over listener (MakeServer); cannot fail.
std::shared_ptr<Server> MakeServer(std::shared_ptr<const ::client::sdk::ForwardTrustClient> api,
                                   std::shared_ptr<utils::ugrpc::Listener> listener,
                                   std::string target, std::optional<local::state::TeamState> team,
                                   std::shared_ptr<client::Client> upstream);

// A local Unix listener at path for the server, mode 0600. Connections from
// processes of another user (SO_PEERCRED) are closed unserved and logged.
// The socket file stays when the listener closes.
errors::Result<std::unique_ptr<utils::ugrpc::Listener>> ListenUnix(const std::string& path);

// The cache key of a token request: team id, target and every via entry,
// joined with ":".
std::string TokenCacheKey(std::string_view team_id, std::string_view target,
                          const TrustForwardRequest& req);

}  // namespace clienttrustforwarding::server
