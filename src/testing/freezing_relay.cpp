#include "testing/freezing_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

#include "netaddr/netaddr.h"
#include "testing/echo_server.h"

namespace vdktest {
namespace {

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

FreezingRelay::FreezingRelay(int target_port) : target_port_(target_port) {
  changed_fd_ = ::eventfd(0, EFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = BindLoopback(&port_, 16);
  if (listen_fd_ < 0 || changed_fd_ < 0 || stop_fd_ < 0) {
    ADD_FAILURE() << "FreezingRelay: cannot listen: " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

FreezingRelay::~FreezingRelay() {
  if (stop_fd_ >= 0) Signal(stop_fd_);
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : tunnels_) t.join();
  for (int fd : {listen_fd_, changed_fd_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void FreezingRelay::Freeze() { Set(Mode::kFrozen); }

void FreezingRelay::Cut() { Set(Mode::kCut); }

void FreezingRelay::Set(Mode m) {
  mode_ = m;
  // Never read: it stays readable, so every tunnel sees the change.
  Signal(changed_fd_);
}

void FreezingRelay::Serve() {
  for (int client; (client = AcceptUnlessStopped(listen_fd_, stop_fd_)) >= 0;) {
    tunnels_.emplace_back([this, client] { Tunnel(client); });
  }
}

void FreezingRelay::Tunnel(int client) {
  int upstream = ConnectLoopback(target_port_);
  std::array<char, 16384> buf{};
  while (upstream >= 0) {
    std::array<pollfd, 4> p{{{client, POLLIN, 0},
                             {upstream, POLLIN, 0},
                             {changed_fd_, POLLIN, 0},
                             {stop_fd_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
    if (p[3].revents != 0) break;
    if (p[2].revents != 0) {
      if (mode_ == Mode::kFrozen) {
        // Silent, both sockets held open until the relay goes.
        pollfd stop{stop_fd_, POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    if (!PassOnReadable(p[0], p[1], buf)) break;
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace vdktest
