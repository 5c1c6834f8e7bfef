// FreezingRelay: a TCP relay on 127.0.0.1 to one loopback port that can go
// silent on command, as a proxy or a network that stops passing packets
// while both ends keep their sockets open: after Freeze nothing passes
// either way and nothing is closed, so only the peers' own time limits
// (keep-alives) notice. Cut ends every relayed connection in order (a FIN
// to both sides) instead, for a peer that hung up cleanly.
//
// Serves on threads this object owns (the listener, one per connection);
// destruction closes everything and joins them.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace vdktest {

class FreezingRelay {
 public:
  // Listens on a free 127.0.0.1 port; connections go to 127.0.0.1:target_port.
  // Failures are recorded on the test and Port() stays 0.
  explicit FreezingRelay(int target_port);
  ~FreezingRelay();
  FreezingRelay(const FreezingRelay&) = delete;
  FreezingRelay& operator=(const FreezingRelay&) = delete;

  int Port() const { return port_; }
  // From now on nothing is relayed, also on connections made later; every
  // socket stays open until the relay is destroyed.
  void Freeze();
  // Closes every connection, relayed or held, at both ends.
  void Cut();

 private:
  enum class Mode { kRelay, kFrozen, kCut };
  void Serve();
  void Tunnel(int client);
  void Set(Mode m);

  const int target_port_;
  int listen_fd_ = -1;
  int changed_fd_ = -1;  // eventfd, readable once the mode left kRelay
  int stop_fd_ = -1;     // eventfd that ends every thread
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kRelay};
  std::thread thread_;
  std::vector<std::thread> tunnels_;  // touched by thread_ only, until joined
};

}  // namespace vdktest
