// ConnectProxy: a small HTTP CONNECT proxy on 127.0.0.1 for tests of clients
// that must go through a forward proxy. Every tunnel it opens leads to one
// fixed loopback port, whatever host the client asked for, so clients can
// use names that resolve nowhere (which also proves the proxy was used). It
// records each CONNECT target and the request's User-Agent.
//
// Serves on threads this object owns (one per tunnel); destruction stops
// them, closes every tunnel and joins.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdktest {

class ConnectProxy {
 public:
  struct Seen {
    std::string Target;     // "host:port" of the CONNECT line
    std::string UserAgent;  // "" when the request had none
  };

  // Listens on a free 127.0.0.1 port; tunnels go to 127.0.0.1:target_port.
  // Failures are recorded on the test and Port() stays 0.
  explicit ConnectProxy(int target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string URL() const;
  std::vector<Seen> Requests() const;

 private:
  void Serve();
  void Tunnel(int client);

  const int target_port_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends Serve
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
  std::vector<std::thread> tunnels_;  // touched by thread_ only, until joined
};

}  // namespace vdktest
