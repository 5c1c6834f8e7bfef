#include "testing/https_test_server.h"

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <utility>

#include "testing/failure.h"
#include "testing/files.h"
#include "testing/http_test_server.h"
#include "testing/openssl_ptr.h"

namespace vdktest {
HttpsTestServer::HttpsTestServer(Options options) : ca_file_(dir_.Path() / "ca.pem") {
  WriteFile(ca_file_, ca_.CertPEM(), 0644);
  CertAndKey leaf = ca_.IssueServer(options.names);
  const std::string& ca_pem = ca_.CertPEM();
  bool require_client_cert = options.require_client_cert;

  // The SSL_CTX is set up here rather than by httplib's path-based
  // constructors so that it holds exactly what the tests ask for: TLS 1.2 or
  // later, our certificate, and, for mutual TLS, only our CA as trust anchor.
  server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    detail::X509Ptr cert = detail::ParseCertPEM(leaf.cert_pem);
    detail::EvpPkeyPtr key = detail::ParseKeyPEM(leaf.key_pem);
    if (!cert || !key || SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(&ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
      return false;
    }
    if (require_client_cert) {
      detail::X509Ptr ca = detail::ParseCertPEM(ca_pem);
      if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca.get()) != 1 ||
          SSL_CTX_add_client_CA(&ctx, ca.get()) != 1) {
        return false;
      }
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
  });
  if (!server_->is_valid()) {
    detail::RecordFailure("HttpsTestServer: setting up TLS: " + detail::OpenSSLErrors());
  }
  if (!options.keep_alive) server_->set_keep_alive_max_count(1);
}

long HttpsTestServer::Handshakes() const {
  return server_->is_valid() ? SSL_CTX_sess_accept_good(server_->ssl_context()) : 0;
}

long HttpsTestServer::Resumed() const {
  return server_->is_valid() ? SSL_CTX_sess_hits(server_->ssl_context()) : 0;
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

void HttpsTestServer::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, std::move(handler));
}

void HttpsTestServer::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Post(pattern, std::move(handler));
}

void HttpsTestServer::Start() {
  if (thread_.joinable()) {
    detail::RecordFailure("HttpsTestServer: Start called twice");
    return;
  }
  if (!server_->is_valid()) {
    detail::RecordFailure("HttpsTestServer: cannot start: TLS setup failed");
    return;
  }
  int port = detail::ServeOnLoopback(*server_, thread_, thread_done_, "HttpsTestServer");
  if (port == 0) return;
  port_ = port;
}

void HttpsTestServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string HttpsTestServer::BaseURL() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vdktest
