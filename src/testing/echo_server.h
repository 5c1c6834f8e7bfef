// Loopback peers for tests and benchmarks of forwarding code.
//
// EchoServer: a TCP server on 127.0.0.1 (a free port) that writes back
// everything each connection sends until that connection's EOF, then closes
// it; for tests and benchmarks of forwarding code. Counts the connections
// it accepted. Destruction stops it and joins every thread it started.
#pragma once

#include <poll.h>

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sysfd/sysfd.h"

namespace vdktest {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;  // connections, shut down when stopping
};

// A port on 127.0.0.1 that refuses connections while the object lives:
// bound, never listening, so no one else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  // Holds the given port the same way, for a server a test has stopped: its
  // port refuses from then on, where a port merely let go may be taken by
  // anyone at once. Port() is 0 when it could not be bound (taken already).
  explicit RefusingPort(int port);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP socket on a free port of 127.0.0.1 (its number in *port),
// listening with backlog, or only bound when backlog is negative (a port
// that refuses); -1 when that fails.
int BindLoopback(int* port, int backlog);
// A connected TCP socket to "ip:port" (IPv4), or -1.
int ConnectTCP(const std::string& ip_port);
// The same to 127.0.0.1:port, owned; empty when refused.
sysfd::Fd DialLoopback(int port);
// A socket connected to 127.0.0.1:port with TCP_NODELAY, or -1: a relay
// passes each piece on as it comes, and with Nagle's algorithm a small piece
// waits for the peer's delayed ACK (some 40 ms) every time.
int ConnectLoopback(int port);
// Sends all of data on the socket fd, never raising SIGPIPE; false when the
// peer is gone.
bool SendAll(int fd, std::string_view data);
// Waits for a connection on listen_fd and returns it (TCP_NODELAY set), or
// -1 once stop_fd (an eventfd) is readable or polling fails.
int AcceptUnlessStopped(int listen_fd, int stop_fd);
// Passes on what poll found readable: what a and b (both polled for POLLIN)
// have to read goes to the other, through buf. False once either has ended
// or a send failed.
bool PassOnReadable(const pollfd& a, const pollfd& b, std::span<char> buf);
// Reads from fd until n bytes came or the stream ended or failed; what came.
std::string ReadUpTo(int fd, size_t n);

// Writes text to fd (reading meanwhile), ends fd's sending side, and
// returns everything read back until EOF.
std::string EchoRoundTrip(int fd, const std::string& text);

}  // namespace vdktest
