#include "httpfactory/httpfactory.h"

#include <cstdlib>
#include <mutex>

#include "rootcerts/rootcerts.h"
#include "trace/trace.h"

namespace httpfactory {
namespace {

// Stands in for a client libcurl could not set up.
class failingTransport final : public curlhttp::Transport {
 public:
  explicit failingTransport(errors::Error err) : err_(std::move(err)) {}
  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context&,
                                               const curlhttp::Request&) override {
    return errors::Fail(err_);
  }

 private:
  errors::Error err_;
};

// Marks the failures to verify a server against the built-in roots, which
// only the factory knows it chose.
class bundledRootsTransport final : public curlhttp::Transport {
 public:
  explicit bundledRootsTransport(std::shared_ptr<curlhttp::Transport> base)
      : base_(std::move(base)) {}

  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context& c,
                                               const curlhttp::Request& req) override {
    auto resp = base_->RoundTrip(c, req);
    if (!resp && errors::Is(resp.error(), curlhttp::ErrServerCertificateNotVerified()) &&
        CheckedAgainstTheBundle(resp.error())) {
      return errors::Fail(
          errors::Wrap(resp.error().Message(), {resp.error(), ErrNotTrustedByBundledRoots()}));
    }
    return resp;
  }

 private:
  // Whether the refused certificate was checked against the built-in roots
  // (not the system's, which stand in when the build has none).
  static bool CheckedAgainstTheBundle(const errors::Error& err) {
    auto refused = errors::As<curlhttp::UnverifiedServerCertificate>(err);
    return refused && refused->Roots == rootcerts::kBuiltInSource;
  }

  std::shared_ptr<curlhttp::Transport> base_;
};

// One client span per request; the span's context travels to the server
// in the W3C "traceparent" field.
class tracingTransport final : public curlhttp::Transport {
 public:
  explicit tracingTransport(std::shared_ptr<curlhttp::Transport> base) : base_(std::move(base)) {}

  errors::Result<curlhttp::Response> RoundTrip(const ctx::Context& c,
                                               const curlhttp::Request& req) override {
    auto [sc, span] =
        trace::GetTracerProvider()
            ->GetTracer("vdk/httpfactory")
            .Start(c, "HTTP " + req.Method, {trace::String("http.method", req.Method)});
    curlhttp::Request out = req;
    trace::SpanContext id = span->Context();
    if (id.IsValid()) {
      out.Headers.Set("traceparent", "00-" + id.trace_id.String() + "-" + id.span_id.String() +
                                         (id.sampled ? "-01" : "-00"));
    }
    auto resp = base_->RoundTrip(sc, out);
    if (!resp) {
      span->SetStatus(trace::StatusCode::kError, resp.error().Message());
    } else {
      span->SetAttributes({trace::Int64("http.status_code", resp->StatusCode)});
      if (resp->StatusCode >= 500) span->SetStatus(trace::StatusCode::kError);
    }
    span->End();
    return resp;
  }

 private:
  std::shared_ptr<curlhttp::Transport> base_;
};

std::shared_ptr<curlhttp::Transport> Build(const Options& o, bool dump) {
  std::string ua = o.UserAgent.empty() ? std::string(kDefaultUserAgent) : o.UserAgent;
  curlhttp::ClientOptions co = ProxyOptions(o);
  // libcurl has one limit for the connection and the TLS handshake together.
  co.ConnectTimeout = kDialTimeout + kTLSHandshakeTimeout;
  co.Timeout = kRequestTimeout;
  co.KeepAlive = kKeepAlive;
  co.MaxIdleConnections = kMaxIdleConns;
  co.IdleConnTimeout = kIdleConnTimeout;
  co.InsecureSkipVerify = o.TLSInsecureSkipVerify;
  co.ProxyHeaders.Set("User-Agent", ua);
  // The system's roots are read through rootcerts so that SSL_CERT_FILE is
  // honoured as by other programs, for every request; a bundle or store
  // that cannot be had leaves libcurl's own default in force.
  co.RootCAs = rootcerts::TrustedRootsSource(o.TLSUseBundledCAs);
  const bool bundled = o.TLSUseBundledCAs && !o.TLSInsecureSkipVerify;
  auto client = curlhttp::NewClient(std::move(co));
  if (!client) return std::make_shared<failingTransport>(client.error());
  std::shared_ptr<curlhttp::Transport> base = *client;
  if (bundled) base = std::make_shared<bundledRootsTransport>(std::move(base));
  return std::make_shared<tracingTransport>(
      std::make_shared<localTransport>(std::move(ua), std::move(base), dump));
}

}  // namespace

VDK_DEFINE_SENTINEL(ErrNotTrustedByBundledRoots,
                    "server certificate not trusted by the built-in roots")

bool DumpEnabled() {
  static const bool on = detail::DumpRequested(std::getenv(std::string(kDebugEnv).c_str()));
  return on;
}

Factory New(Options options) {
  return detail::NewWithClock(std::move(options), &std::chrono::steady_clock::now, DumpEnabled());
}

namespace detail {

bool DumpRequested(const char* value) {
  return value != nullptr && std::string_view(value).find(kDumpWord) != std::string_view::npos;
}

Factory NewWithClock(Options options, Clock now, bool dump) {
  struct State {
    std::mutex mu;
    std::shared_ptr<curlhttp::Transport> client;
    std::chrono::steady_clock::time_point createdAt;
  };
  auto st = std::make_shared<State>();
  return [st, options = std::move(options), now = std::move(now), dump] {
    std::lock_guard lock(st->mu);
    auto t = now();
    // The old client is dropped, not closed: requests still running on it
    // finish, and its idle connections go with its last user.
    if (!st->client || t - st->createdAt > kClientMaxAge) {
      st->client = Build(options, dump);
      st->createdAt = t;
    }
    return st->client;
  };
}

}  // namespace detail
}  // namespace httpfactory
