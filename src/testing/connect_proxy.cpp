#include "testing/connect_proxy.h"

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

constexpr size_t kMaxRequestHead = 16 * 1024;

std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace

ConnectProxy::ConnectProxy(int target_port) : target_port_(target_port) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = BindLoopback(&port_, 16);
  if (listen_fd_ < 0 || stop_fd_ < 0) {
    ADD_FAILURE() << "ConnectProxy: cannot listen: " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

ConnectProxy::~ConnectProxy() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : tunnels_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ConnectProxy::Seen> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ConnectProxy::Serve() {
  for (int client; (client = AcceptUnlessStopped(listen_fd_, stop_fd_)) >= 0;) {
    tunnels_.emplace_back([this, client] {
      Tunnel(client);
      ::close(client);
    });
  }
}

void ConnectProxy::Tunnel(int client) {
  std::string head;
  std::array<char, 4096> buf{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::array<pollfd, 2> p{{{client, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 || p[1].revents != 0) return;
    ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    if (n <= 0 || head.size() > kMaxRequestHead) return;
    head.append(buf.data(), static_cast<size_t>(n));
  }
  std::string_view first(head);
  first = first.substr(0, first.find("\r\n"));
  if (!first.starts_with("CONNECT ")) {
    SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  first.remove_prefix(8);
  {
    std::lock_guard lock(mu_);
    seen_.push_back(
        {std::string(first.substr(0, first.find(' '))), HeaderValue(head, "User-Agent")});
  }
  int upstream = ConnectLoopback(target_port_);
  if (upstream < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !SendAll(upstream, rest)) {
    ::close(upstream);
    return;
  }
  while (true) {
    std::array<pollfd, 3> p{{{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
    if (p[2].revents != 0) break;
    if (!PassOnReadable(p[0], p[1], buf)) break;
  }
  ::close(upstream);
}

}  // namespace vdktest
