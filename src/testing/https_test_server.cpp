#include "testing/https_test_server.h"

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <utility>

#include "testing/failure.h"
#include "testing/files.h"
#include "testing/openssl_ptr.h"

namespace vdktest {
namespace {

// Starting takes microseconds; the bound only keeps a broken start from
// hanging the test.
constexpr auto kStartTimeout = std::chrono::seconds(30);

}  // namespace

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
  std::signal(SIGPIPE, SIG_IGN);
  // httplib writes an answer's head and body as separate TLS records; with
  // Nagle's algorithm the body then waits for the client's delayed ACK, some
  // 40 ms per request on loopback, which no real service adds.
  server_->set_tcp_nodelay(true);
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    detail::RecordFailure("HttpsTestServer: cannot bind 127.0.0.1");
    return;
  }
  thread_done_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    thread_done_ = true;
  });
  // httplib's stop() does nothing until the accept loop has begun, so Stop()
  // is only reliable once is_running() says so. Connections made before then
  // wait in the listen backlog, so this wait is for Stop's sake alone.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!server_->is_running() && !thread_done_) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    detail::RecordFailure("HttpsTestServer: server thread did not start serving");
    Stop();
    return;
  }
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
