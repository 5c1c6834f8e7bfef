/*
 * Answers team information, ping and token requests for one target. Run opens the token cache,
 * stores it with its context in the Server, and only then starts serving; each RPC entry point
 * derives a call context from the stored one, calls the matching value method and turns an error
 * into a gRPC status. A token request goes to the upstream client if there is one; otherwise it is
 * looked up in the cache, and on a miss fetched from the API and written to the cache before it is
 * returned.
 */
#include "clienttrustforwarding/server/server.h"

#include <google/protobuf/timestamp.pb.h>

#include "appdir/appdir.h"
#include "client/sdk/tokens.h"
#include "clienttrustforwarding/tokencache/tokencache.h"
#include "keyring/keyring.h"
#include "loghooks/rpclog/rpclog.h"
#include "slog/slog.h"
#include "tasks/tasks.h"
#include "trace/trace.h"
#include "utils/ugrpc/server.h"

namespace clienttrustforwarding::server {

namespace {

// Looked up on each use, so a tracer provider installed later takes effect.
trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer(std::string(kTracerName)); }

// A failure as the status callers see: Cancelled or DeadlineExceeded for
// an ended context, else Unknown with the error's text.
grpc::Status StatusOf(const errors::Error& err) {
  if (errors::Is(err, ctx::Canceled()))
    return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  if (errors::Is(err, ctx::DeadlineExceeded()))
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// Ends the span on each way out of the scope. It holds a reference, so it must be declared after
// the span's owner and thus go first.
struct SpanEnd {
  trace::Span& s;
  ~SpanEnd() { s.End(); }
};

}  // namespace

const errors::Error& ErrNoTeamInfo() {
  // Built on first use and then shared; initialization of a local static is thread-safe, which
  // matters because calls run on several threads.
  static const errors::Error e =
      errors::New("error: no valid team info defined for client trust forwarding");
  return e;
}

const errors::Error& ErrNoTokenSource() {
  static const errors::Error e =
      errors::New("no API client and no upstream trust socket to ask for a token");
  return e;
}

std::string TokenCacheKey(std::string_view team_id, std::string_view target,
                          const TrustForwardRequest& req) {
  // Team "t1", target "web" and via b1, b2 give "t1:web:b1:b2"; without via the key is "t1:web".
  // The order of via matters.
  std::string key = std::string(team_id) + ":" + std::string(target);
  for (const std::string& v : req.via()) key += ":" + v;
  return key;
}

Server::Server(std::shared_ptr<const ::client::sdk::ForwardTrustClient> api,
               std::shared_ptr<utils::ugrpc::Listener> listener, std::string target,
               std::optional<local::state::TeamState> team,
               std::shared_ptr<client::Client> upstream)
    : target_(std::move(target)),
      ctfClient_(std::move(upstream)),
      client_(std::move(api)),
      listener_(std::move(listener)),
      teamState_(std::move(team)) {}

Server::~Server() = default;

std::shared_ptr<Server> MakeServer(std::shared_ptr<const ::client::sdk::ForwardTrustClient> api,
                                   std::shared_ptr<utils::ugrpc::Listener> listener,
                                   std::string target, std::optional<local::state::TeamState> team,
                                   std::shared_ptr<client::Client> upstream) {
  return std::make_shared<Server>(std::move(api), std::move(listener), std::move(target),
                                  std::move(team), std::move(upstream));
}

errors::Status Server::Run(const ctx::Context& c) {
  localstore::dcache::Options opts{
      .Path = appdir::FromContext(c).Data + "/" + std::string(kCacheName),
      .Expires = kCacheExpires,
      .Now = {},
  };
  auto cache = localstore::dcache::New(c, opts);
  if (!cache) return errors::Fail(cache.error());
  // The box is looked up again for each value; this only makes a missing
  // keyring fail the start rather than every request.
  if (auto box = keyring::GetSecretBox(c); !box) return errors::Fail(box.error());
  // Both fields must be in place before the serving task starts: handlers read them from other
  // threads without a lock.
  ctfCache_ = std::move(*cache);
  runCtx_ = c;

  loghooks::rpclog::RouteRPCLogToStructuredLog(slog::Default());

  tasks::Manager manager(c);
  auto server = utils::ugrpc::Server::New({this}, {});
  if (!server) return errors::Fail(server.error());
  // Shared because the task serves it while this function still needs it afterwards for Shutdown.
  std::shared_ptr<utils::ugrpc::Server> shared = std::move(*server);
  auto task = tasks::NewGrpcTask(std::string(kTaskName), listener_, shared);
  if (auto id = manager.Add(task); !id) return errors::Fail(id.error());
  // Fails when the serving task could not start: nothing was served.
  errors::Status ran = manager.Run();
  // The serving task closes the listener; the calls still running end now.
  shared->Shutdown();
  return ran;
}

void Server::Close() {
  listener_->Close();
  if (ctfClient_) ctfClient_->Close();
}

errors::Result<TeamInfoResponse> Server::TeamInfo(const ctx::Context&) {
  // The answer comes from memory, so the context plays no part.
  if (!teamState_) return errors::Fail(ErrNoTeamInfo());
  TeamInfoResponse resp;
  resp.set_id(teamState_->ID);
  resp.set_name(teamState_->Name);
  resp.set_user(teamState_->User);
  resp.set_url(teamState_->URL);
  return resp;
}

PingResponse Server::PingCall(const ctx::Context& c) {
  auto [sc, span] = Tracer().Start(c, "ctf.server.Ping");
  // Ended at once: the span only marks that a ping arrived.
  span->End();
  return PingResponse();
}

errors::Result<TrustForwardResponse> Server::TrustForwardToken(const ctx::Context& parent,
                                                               const TrustForwardRequest& req) {
  auto [c, span] = Tracer().Start(parent, "ctf.server.RequestTrustForwardToken");
  SpanEnd end{*span};
  ::client::sdk::ForwardTrustTokenBody body;
  body.Target = target_;
  body.Via.assign(req.via().begin(), req.via().end());

  // Checked first, so a server with an upstream needs no API client, account or open cache for
  // tokens.
  if (ctfClient_) {
    TrustForwardRequest up = req;
    // The request is copied because it is const, and this target becomes the last hop: via "x" on
    // target "web" goes up as "x", "web".
    up.add_via(target_);
    return ctfClient_->ForwardTrustTokenRequest(c, up);
  }
  // When both the source and the account are missing, the caller hears about the source.
  if (!client_) return errors::Fail(ErrNoTokenSource());
  if (!teamState_) return errors::Fail(ErrNoTeamInfo());
  // The cache exists only after Run has opened it; a direct call before that ends here.
  if (!ctfCache_) return errors::Fail(errors::New("the trust forwarding server is not running"));
  const std::string key = TokenCacheKey(teamState_->ID, target_, req);
  {
    // The inner span times only the cache read, so it is ended by hand before either return.
    auto [rc, read_span] = Tracer().Start(c, "ctf.server.RequestTrustForwardToken.readTokenCache");
    auto cached = tokencache::Read(rc, *ctfCache_, key);
    read_span->End();
    // A read error ends the request; it is not treated as a miss.
    if (!cached) return errors::Fail(cached.error());
    // The outer value is the read's result, the inner one the entry; an empty inner value is a
    // miss and falls through to the API.
    if (*cached) return std::move(**cached);
  }
  auto got = client_->ForwardTrustToken(c, body);
  if (!got) return errors::Fail(got.error());
  TrustForwardResponse resp;
  resp.set_token(got->BearerToken);
  // A token without an expiry leaves expires_at unset instead of sending a zero time, which a
  // reader would take for a real date long past.
  if (!got->ExpiresAt.IsZero()) {
    resp.mutable_expires_at()->set_seconds(got->ExpiresAt.Unix());
    resp.mutable_expires_at()->set_nanos(got->ExpiresAt.Nanosecond());
  }
  // If the write fails, the fetched token is dropped and the caller gets the error.
  if (auto s = tokencache::Write(c, *ctfCache_, key, resp); !s) return errors::Fail(s.error());
  return resp;
}

// Derives from Run's context, so calls end when the server stops. gRPC reports "no deadline" as
// the largest time point, which gets no timeout; a deadline 20 s ahead becomes a 20 s timeout.
std::pair<ctx::Context, ctx::CancelFunc> Server::CallContext(const grpc::ServerContext& sc) const {
  const auto deadline = sc.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return ctx::WithCancel(runCtx_);
  return ctx::WithTimeout(runCtx_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       deadline - std::chrono::system_clock::now()));
}

grpc::Status Server::RequestTeamInfo(grpc::ServerContext* sc, const TeamInfoRequest*,
                                     TeamInfoResponse* resp) {
  auto [c, cancel] = CallContext(*sc);
  auto r = TeamInfo(c);
  // Released before the result is examined, so both returns below are covered.
  cancel();
  if (!r) return StatusOf(r.error());
  *resp = std::move(*r);
  return grpc::Status::OK;
}

grpc::Status Server::Ping(grpc::ServerContext* sc, const PingRequest*, PingResponse* resp) {
  auto [c, cancel] = CallContext(*sc);
  *resp = PingCall(c);
  cancel();
  return grpc::Status::OK;
}

grpc::Status Server::RequestTrustForwardToken(grpc::ServerContext* sc,
                                              const TrustForwardRequest* req,
                                              TrustForwardResponse* resp) {
  auto [c, cancel] = CallContext(*sc);
  auto r = TrustForwardToken(c, *req);
  cancel();
  if (!r) return StatusOf(r.error());
  *resp = std::move(*r);
  return grpc::Status::OK;
}

}  // namespace clienttrustforwarding::server
