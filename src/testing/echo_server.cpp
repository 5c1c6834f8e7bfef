#include "testing/echo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "netaddr/netaddr.h"

namespace vdktest {

int BindLoopback(int* port, int backlog) {
  *port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

EchoServer::EchoServer() {
  fd_ = BindLoopback(&port_, 64);
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { Serve(); });
}

EchoServer::~EchoServer() {
  ::close(stop_[1]);
  thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  ::close(fd_);
  ::close(stop_[0]);
}

void EchoServer::Serve() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.push_back(c);
    conns_.emplace_back([this, c] {
      static constexpr size_t kBuf = 1 << 16;
      std::vector<char> buf(kBuf);
      ssize_t n;
      while ((n = ::read(c, buf.data(), buf.size())) > 0) {
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::write(c, buf.data() + off, size_t(n - off));
          if (w <= 0) break;
          off += w;
        }
        if (off < n) break;
      }
      std::lock_guard l(mu_);
      open_.erase(std::find(open_.begin(), open_.end(), c));
      ::close(c);
    });
  }
}

RefusingPort::RefusingPort() { fd_ = BindLoopback(&port_, -1); }

RefusingPort::RefusingPort(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The stopped server's own connections may still sit in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (port <= 0 || port > 65535 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = port;
}

RefusingPort::~RefusingPort() { ::close(fd_); }

int ConnectTCP(const std::string& ip_port) {
  const auto colon = ip_port.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(ip_port.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, ip_port.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string EchoRoundTrip(int fd, const std::string& text) {
  // Read while writing: a large text would otherwise fill both directions'
  // buffers and stall.
  std::string out;
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  });
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  return off < text.size() ? "write failed" : out;
}

sysfd::Fd DialLoopback(int port) {
  return sysfd::Fd(ConnectTCP("127.0.0.1:" + std::to_string(port)));
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  (void)netaddr::SetNoDelay(fd);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int AcceptUnlessStopped(int listen_fd, int stop_fd) {
  while (true) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents != 0) return -1;
    if (p[0].revents == 0) continue;
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    (void)netaddr::SetNoDelay(client);
    return client;
  }
}

bool PassOnReadable(const pollfd& a, const pollfd& b, std::span<char> buf) {
  for (const auto& [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (from->revents == 0) continue;
    const ssize_t n = ::recv(from->fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !SendAll(to->fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return false;
    }
  }
  return true;
}

std::string ReadUpTo(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

}  // namespace vdktest
