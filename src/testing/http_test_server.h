// HttpTestServer: a plain-HTTP server on 127.0.0.1 and a free port, for
// peers that speak cleartext HTTP (the cloud instance-metadata services).
// It counts the requests of each path, so tests can tell that a cached
// answer was reused. Handlers run on the server's worker threads.
// Destruction stops the server and joins its thread.
//
// ClosedLoopbackAddress names a 127.0.0.1 port that is bound and never
// listens: a connection there is refused at once, and no other process can
// take the port while the test runs. SetClosedMetadataHosts points the three
// metadata-service variables at it unless they are already set, so that no
// test can reach a link-local address by accident.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vdktest {

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& Server() { return *server_; }
  // Binds and starts serving; records a test failure when it cannot.
  void Start();
  void Stop();

  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // Requests seen for path (query left out), and for all paths.
  int Count(const std::string& path) const;
  int Total() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> thread_done_{false};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  int total_ = 0;
};

// "127.0.0.1:<port>" of a bound, non-listening socket held for the process.
std::string ClosedLoopbackAddress();

// The environment variables that name the metadata services' addresses.
inline constexpr const char* kMetadataHostVariables[] = {"AWS_METADATA_HOST", "AZURE_METADATA_HOST",
                                                         "GCE_METADATA_HOST"};
// Sets each unset variable of kMetadataHostVariables to ClosedLoopbackAddress.
// Call from a namespace-scope initialiser of every test file that may reach
// the metadata clients, before any thread starts. Returns true.
bool SetClosedMetadataHosts();

namespace detail {
// Lets server wait on a client with a connection open as long as a test
// may take, where httplib closes the connection after 5 s without a byte.
// ServeOnLoopback applies it; servers started otherwise call it.
void WaitOnSlowClients(httplib::Server& server);

// Binds server to 127.0.0.1 on a free port and serves it on thread until
// stopped; waits until it accepts. Returns the port, or 0 after recording a
// test failure (the server is then stopped). who names the caller in
// failures.
int ServeOnLoopback(httplib::Server& server, std::thread& thread, std::atomic<bool>& done,
                    std::string_view who);
}  // namespace detail

}  // namespace vdktest
