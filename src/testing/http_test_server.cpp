#include "testing/http_test_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "testing/failure.h"

namespace vdktest {
namespace {
// Starting takes microseconds; the bound only keeps a broken start from
// hanging the test.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// How long the server waits on a client that has a connection open.
constexpr auto kPeerTimeout = std::chrono::seconds(120);
}  // namespace

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: a connection kept open by a client would
  // hold Stop for the whole keep-alive wait.
  server_->set_keep_alive_max_count(1);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu_);
    ++counts_[req.path];
    ++total_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpTestServer::~HttpTestServer() { Stop(); }

void HttpTestServer::Start() {
  if (thread_.joinable()) {
    detail::RecordFailure("HttpTestServer: Start called twice");
    return;
  }
  port_ = detail::ServeOnLoopback(*server_, thread_, thread_done_, "HttpTestServer");
}

void HttpTestServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string HttpTestServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

int HttpTestServer::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int HttpTestServer::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

namespace detail {

void WaitOnSlowClients(httplib::Server& server) {
  // httplib gives a client 5 s for its TLS handshake and for each read and
  // write, then closes the connection: on a loaded machine a client's
  // thread can be kept off the CPU that long between its connect and its
  // first bytes, and the request fails ("getpeername() failed", the
  // connection reset under it) though neither side did wrong. A test's
  // client is ended by the test, not by the server giving up on it.
  server.set_read_timeout(kPeerTimeout);
  server.set_write_timeout(kPeerTimeout);
}

int ServeOnLoopback(httplib::Server& server, std::thread& thread, std::atomic<bool>& done,
                    std::string_view who) {
  std::string name(who);
  std::signal(SIGPIPE, SIG_IGN);
  // httplib writes an answer's head and body apart; with Nagle's algorithm
  // the body then waits for the client's delayed ACK, some 40 ms per
  // request on loopback, which no real service adds.
  server.set_tcp_nodelay(true);
  WaitOnSlowClients(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    RecordFailure(name + ": cannot bind 127.0.0.1");
    return 0;
  }
  done = false;
  thread = std::thread([&server, &done] {
    server.listen_after_bind();
    done = true;
  });
  // httplib's stop() does nothing until the accept loop has begun, so Stop
  // is only reliable once is_running() says so. Connections made before
  // then wait in the listen backlog, so this wait is for Stop's sake alone.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!server.is_running() && !done) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) {
    RecordFailure(name + ": server thread did not start serving");
    server.stop();
    thread.join();
    return 0;
  }
  return port;
}

}  // namespace detail

std::string ClosedLoopbackAddress() {
  static const std::string address = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();  // the tests must never fall back to a real address
    }
    // The descriptor stays open for the process: the port stays ours.
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }();
  return address;
}

bool SetClosedMetadataHosts() {
  std::string closed = ClosedLoopbackAddress();
  for (const char* name : kMetadataHostVariables) {
    if (std::getenv(name) == nullptr) ::setenv(name, closed.c_str(), 0);
  }
  return true;
}

}  // namespace vdktest
