// Loopback pieces of the transfer benchmarks: a server that sends a fixed
// number of zero bytes to every connection, a reader that drains an
// address to its end, and the wait for a forwarder that says nothing once
// it listens. The benchmark's own thread uses them; SourceServer's
// connections run on threads it joins.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testing/echo_server.h"

namespace vdkbench {

// Sends `total` zero bytes to every connection, then closes it.
class SourceServer {
 public:
  explicit SourceServer(uint64_t total) : total_(total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SourceServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  SourceServer(const SourceServer&) = delete;
  SourceServer& operator=(const SourceServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([c, total = total_] {
        std::vector<char> zeros(1 << 20);
        uint64_t left = total;
        while (left > 0) {
          ssize_t w = ::send(c, zeros.data(), std::min<uint64_t>(left, zeros.size()), MSG_NOSIGNAL);
          if (w <= 0) break;
          left -= uint64_t(w);
        }
        ::close(c);
      });
    }
  }

  const uint64_t total_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Bytes read from addr ("127.0.0.1:PORT") until EOF; 0 when it refuses.
inline uint64_t Drain(const std::string& addr) {
  int fd = vdktest::ConnectTCP(addr);
  if (fd < 0) return 0;
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += uint64_t(n);
  ::close(fd);
  return total;
}

// Waits up to 10 s for addr to accept a connection (dropped at once):
// `ssh -L` says nothing once it listens.
inline bool WaitListening(const std::string& addr) {
  for (int i = 0; i < 1000; ++i) {
    int fd = vdktest::ConnectTCP(addr);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vdkbench
