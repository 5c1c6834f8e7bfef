// HttpsTestServer: a real HTTPS server on 127.0.0.1 for tests of code that
// talks to web services. It presents a certificate from its own TestCA, made
// when the server is made; clients trust that CA through CACertPEM() or
// CACertFile(). Optionally it demands client certificates issued by the same
// CA (mutual TLS). Built on cpp-httplib: handlers are httplib handlers.
//
// Use: construct, register handlers (Get/Post, or Server() for the rest of
// httplib's API), then Start(). Handlers must all be registered before
// Start(): the server's threads read the handler tables without a lock.
// Handlers run on the server's worker threads. Destruction stops the server
// and joins its threads.
//
// Starting ignores SIGPIPE in the whole test process: a client that hangs
// up mid-response must not kill the test binary.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace vdktest {

class HttpsTestServer {
 public:
  struct Options {
    // Names the server certificate is valid for (see TestCA::IssueServer).
    std::vector<std::string> names = {"localhost", "127.0.0.1"};
    // Refuse TLS handshakes from clients without a certificate of CA().
    bool require_client_cert = false;
    // Keep a connection open for the client's next request. false: close
    // it after each answer, so that every request comes on a connection of
    // its own (resuming a TLS session from the tickets the server issues).
    bool keep_alive = true;
  };

  HttpsTestServer() : HttpsTestServer(Options{}) {}
  // Makes the CA, the server certificate and the (not yet listening)
  // server. Failures are recorded on the test; Start() then fails too.
  explicit HttpsTestServer(Options options);
  // Stops the server if it runs.
  ~HttpsTestServer();

  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // The underlying server, for registering handlers before Start().
  httplib::SSLServer& Server() { return *server_; }
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::Handler handler);

  // Binds a free port on 127.0.0.1 and serves on a thread this object owns.
  // Returns once connections are being accepted. On failure records a fatal
  // test failure (wrap in ASSERT_NO_FATAL_FAILURE to stop there) and Port()
  // stays 0.
  void Start();
  // Stops serving and joins the server's threads. Idempotent.
  void Stop();

  // The bound port, 0 before Start().
  int Port() const { return port_; }
  // "https://127.0.0.1:PORT", no trailing slash.
  std::string BaseURL() const;

  // TLS handshakes completed so far, and how many of them resumed a
  // session.
  long Handshakes() const;
  long Resumed() const;

  const TestCA& CA() const { return ca_; }
  const std::string& CACertPEM() const { return ca_.CertPEM(); }
  // A file holding CACertPEM(), for clients configured with a CA path.
  const std::filesystem::path& CACertFile() const { return ca_file_; }
  // A client certificate this server accepts under require_client_cert.
  CertAndKey IssueClientCert(std::string_view common_name) const {
    return ca_.IssueClient(common_name);
  }

 private:
  TestCA ca_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<bool> thread_done_{false};
  int port_ = 0;
};

}  // namespace vdktest
