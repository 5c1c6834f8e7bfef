// The layers every method of every service on the helper's server runs in,
// the outermost first: recovery (an exception escaping the rest becomes
// status Internal "Internal Error", logged with its stack; serving goes on),
// then the check that the caller's client certificate carries the common
// name the service requires, then the call's place among its connection's
// calls in progress (beyond the server's share for one connection it ends
// at once with RESOURCE_EXHAUSTED, so that one client cannot hold every
// thread of the server), then the handler with a context of the call's
// own. The RPC library's server interceptors cannot end a call with a status
// of their own, so the layers wrap each handler instead (Run). A stream is
// checked once, when it opens.
//
// A call's context is a child of the service context; it ends when the RPC
// library cancels the call (the client went away, the deadline passed, the
// server stopped), when the service context ends, or when the handler
// returns. Blocking handlers wait on it, so a stop never waits for them.
//
// Threads: Run is called by the RPC library's threads, several at once. One
// thread of the Interceptors watches the calls in progress for cancellation;
// the destructor joins it.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ctx/ctx.h"
#include "utils/ugrpc/server.h"
#include "utils/ugrpc/tls.h"

namespace local::helper {

// The client certificate's common name that every service of the helper
// requires of its callers.
inline constexpr std::string_view kRequiredCommonName = "vardeko-gui";

// Provided by every service registered on the helper's server (the
// operation RequiredCommonName; C++ cannot give the interface that name too).
class CommonNameRequirement {
 public:
  virtual ~CommonNameRequirement() = default;
  // The common name the client certificate of each call must carry.
  virtual std::string RequiredCommonName() const = 0;
};

// The status texts of the layers.
inline constexpr std::string_view kInternalError = "Internal Error";
inline constexpr std::string_view kNoRequiredCommonName = "Server missing RequiredCommonName";
inline constexpr std::string_view kPeerInfoMissing = "PeerInfo missing from Context";
inline constexpr std::string_view kNoTLSClientCertificate = "No TLS Client certificate presented";
inline constexpr std::string_view kPeerCertificateEmpty =
    "PeerCertificate empty, No TLS Client certificate presented";
inline constexpr std::string_view kWrongCommonName = "Method requires different client certificate";

// How long a cancelled call may go unnoticed by its context.
inline constexpr std::chrono::milliseconds kCancelPollInterval{20};

class Interceptors {
 public:
  // What the connection of a call proved: the server's AuthInfoOf. Null
  // answers mean the connection is unknown (no TLS).
  using AuthLookup =
      std::function<std::shared_ptr<const utils::ugrpc::AuthInfo>(const grpc::ServerContext&)>;

  explicit Interceptors(ctx::Context service_ctx);
  ~Interceptors();
  Interceptors(const Interceptors&) = delete;
  Interceptors& operator=(const Interceptors&) = delete;

  // A call's place among its connection's calls in progress, held while it
  // runs; null when the connection has its share already: the server's
  // AdmitCall.
  using CallAdmission = std::function<std::shared_ptr<void>(const grpc::ServerContext&)>;

  // Set once, before the server serves.
  void SetAuthLookup(AuthLookup lookup);
  void SetCallAdmission(CallAdmission admit);

  // Runs handler(call context) for the call of method (the full name,
  // "/helper.Agent/Login") on the service impl (null when the service does
  // not provide RequiredCommonName) inside the layers.
  template <class Handler>
  grpc::Status Run(grpc::ServerContext* call, const CommonNameRequirement* impl,
                   std::string_view method, Handler&& handler) {
    try {
      if (grpc::Status st = CheckCommonName(*call, impl, method); !st.ok()) return st;
      const std::shared_ptr<void> slot = admit_ ? admit_(*call) : std::make_shared<int>(0);
      if (!slot) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            std::string(utils::ugrpc::kTooManyCalls));
      }
      CallScope scope(*this, call);
      return handler(scope.Context());
    } catch (const std::exception& e) {
      return Recovered(e.what());
    } catch (...) {
      return Recovered("unknown exception");
    }
  }

  // The common-name check alone: OK, or the failing status (logged as the
  // check says).
  grpc::Status CheckCommonName(const grpc::ServerContext& call, const CommonNameRequirement* impl,
                               std::string_view method) const;

 private:
  // The call's context, registered for cancellation while the scope lives.
  class CallScope {
   public:
    CallScope(Interceptors& owner, grpc::ServerContext* call);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    const ctx::Context& Context() const { return ctx_; }

   private:
    Interceptors& owner_;
    uint64_t id_;
    ctx::Context ctx_;
    ctx::CancelFunc cancel_;
  };
  struct Watched {
    grpc::ServerContext* call;
    ctx::CancelFunc cancel;
  };

  // Logs "Panic in gRPC Method" and gives Internal "Internal Error".
  grpc::Status Recovered(const std::string& what) const;
  void WatchCalls();

  ctx::Context service_ctx_;
  AuthLookup auth_;
  CallAdmission admit_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Watched> calls_;
  std::thread watcher_;  // started with the first call
};

}  // namespace local::helper
