// Loopback pieces of the transfer benchmarks: a server that sends a fixed
// number of zero bytes to every connection, a plain relay, a reader that
// drains an address to its end, and the wait for a forwarder that says
// nothing once it listens. The benchmark's own thread uses them;
// SourceServer's connections and the relay's copies run on threads they
// join.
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
    fd_ = vdktest::BindLoopback(&port_, 16);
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

// The simplest relay there is: it accepts one connection on 127.0.0.1 and
// copies each way between it and a connection of its own to upstream, one
// blocking thread per direction (read, write, nothing else). A chain of
// them has a proxy's thread hand-offs without its TLS or RPC work, which
// gives a round trip's floor on this machine.
class PlainRelay {
 public:
  explicit PlainRelay(const std::string& upstream) : upstream_(upstream) {
    fd_ = vdktest::BindLoopback(&port_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  // A connection made meanwhile still ends: its end reaches upstream, whose
  // close ends the way back.
  ~PlainRelay() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait in accept
    for (int fd : {down_.load(), up_.load()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    if (back_.joinable()) back_.join();
    for (int fd : {down_.load(), up_.load(), fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void Copy(int from, int to) {
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::read(from, buf.data(), buf.size())) > 0) {
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  void Serve() {
    const int down = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) return;
    down_ = down;
    const int up = vdktest::ConnectTCP(upstream_);
    if (up < 0) return;
    up_ = up;
    back_ = std::thread([down, up] { Copy(up, down); });
    Copy(down, up);
  }

  const std::string upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> down_{-1};  // the accepted connection
  std::atomic<int> up_{-1};    // ours, to upstream
  std::thread thread_, back_;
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
