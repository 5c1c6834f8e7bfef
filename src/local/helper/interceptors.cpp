#include "local/helper/interceptors.h"

#include <openssl/x509.h>

#include <chrono>

#include "conc/thread.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::helper {

namespace {

// The subject's first common name; empty when it has none.
std::string CommonNameOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

grpc::Status Fail(grpc::StatusCode code, std::string_view text) {
  return grpc::Status(code, std::string(text));
}

}  // namespace

Interceptors::Interceptors(ctx::Context service_ctx) : service_ctx_(std::move(service_ctx)) {}

Interceptors::~Interceptors() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void Interceptors::SetAuthLookup(AuthLookup lookup) { auth_ = std::move(lookup); }

void Interceptors::SetCallAdmission(CallAdmission admit) { admit_ = std::move(admit); }

grpc::Status Interceptors::CheckCommonName(const grpc::ServerContext& call,
                                           const CommonNameRequirement* impl,
                                           std::string_view method) const {
  const slog::Logger log = slog::Default();
  if (impl == nullptr) {
    log.Error("grpcAuth: RequiredCommonName missing from server impl",
              slog::String("methodName", std::string(method)));
    return Fail(grpc::StatusCode::INTERNAL, kNoRequiredCommonName);
  }
  const std::string required = impl->RequiredCommonName();
  const std::string peer = call.peer();
  if (peer.empty()) {
    log.Error("grpcAuth: PeerInfo missing from Context",
              slog::String("methodName", std::string(method)));
    return Fail(grpc::StatusCode::INTERNAL, kPeerInfoMissing);
  }
  std::shared_ptr<const utils::ugrpc::AuthInfo> info = auth_ ? auth_(call) : nullptr;
  if (info == nullptr || info->Level == utils::ugrpc::SecurityLevel::kNoSecurity) {
    return Fail(grpc::StatusCode::UNAUTHENTICATED, kNoTLSClientCertificate);
  }
  const std::string remote = info->RemoteAddr.empty() ? peer : info->RemoteAddr;
  if (info->State.PeerCertificates.empty()) {
    log.Error("grpcAuth: expected client certificate, got none",
              slog::String("remoteAddr", remote));
    return Fail(grpc::StatusCode::UNAUTHENTICATED, kPeerCertificateEmpty);
  }
  const std::string subject = CommonNameOf(info->State.PeerCertificates.front().get());
  if (subject == required) return grpc::Status::OK;
  log.Error(
      "grpcAuth: Authentication failed: client certificate needs different common name for "
      "this RPC",
      slog::String("requiredCommonName", required), slog::String("subjectCommonName", subject),
      slog::String("remoteAddr", remote), slog::String("method", std::string(method)));
  return Fail(grpc::StatusCode::UNAUTHENTICATED, kWrongCommonName);
}

grpc::Status Interceptors::Recovered(const std::string& what) const {
  // The stack is the one that caught the exception: the handler's own
  // frames are gone by the time C++ reaches a catch.
  slog::Default().Error("Panic in gRPC Method", slog::String("panic", what), logfields::Stack());
  return Fail(grpc::StatusCode::INTERNAL, kInternalError);
}

Interceptors::CallScope::CallScope(Interceptors& owner, grpc::ServerContext* call) : owner_(owner) {
  ctx::Context base = owner.service_ctx_;
  ctx::CancelFunc cancel_deadline = [] {};
  const auto deadline = call->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto left = deadline - std::chrono::system_clock::now();
    std::tie(base, cancel_deadline) = ctx::WithTimeout(base, left);
  }
  auto [c, cancel] = ctx::WithCancel(base);
  ctx_ = c;
  cancel_ = [cancel, cancel_deadline] {
    cancel();
    cancel_deadline();
  };
  std::lock_guard lk(owner.mu_);
  id_ = owner.next_id_++;
  owner.calls_.emplace(id_, Watched{call, cancel_});
  if (!owner.watcher_.joinable() && !owner.stopping_) {
    if (auto st = conc::StartThreadInto(owner.watcher_, [&owner] { owner.WatchCalls(); }); !st) {
      // Without the watcher a call still ends with its handler or the
      // service; only a client's own cancellation goes unnoticed (the next
      // call tries again).
      slog::Default().Error("helper: no thread to watch calls", logfields::Error(st.error()));
    }
  }
  owner.changed_.notify_all();
}

Interceptors::CallScope::~CallScope() {
  {
    std::lock_guard lk(owner_.mu_);
    owner_.calls_.erase(id_);
  }
  cancel_();
}

void Interceptors::WatchCalls() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (calls_.empty()) {
      changed_.wait(lk, [this] { return stopping_ || !calls_.empty(); });
      continue;
    }
    changed_.wait_for(lk, kCancelPollInterval, [this] { return stopping_; });
    // The handlers deregister under the lock before their call ends, so
    // every registered call is alive here.
    for (auto& [id, w] : calls_) {
      if (w.call->IsCancelled()) w.cancel();
    }
  }
}

}  // namespace local::helper
