// Helpers for tests and benchmarks of the transport: connected stream pairs
// and host keys made in memory. Not part of the library's interface.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ssh/signer.h"
#include "ssh/stream.h"

namespace vdktest_ssh {

// Two connected streams over a Unix socket pair; aborts when none can be made.
inline std::pair<std::shared_ptr<ssh::Stream>, std::shared_ptr<ssh::Stream>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto a = ssh::NewFdStream(fds[0], fds[0], true);
  auto b = ssh::NewFdStream(fds[1], fds[1], true);
  if (!a || !b) std::abort();
  return {*a, *b};
}

// A stream connected to 127.0.0.1:port, or null when the connection fails.
inline std::shared_ptr<ssh::Stream> DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto s = ssh::NewFdStream(fd, fd, true);
  return s ? *s : nullptr;
}

// Connects to 127.0.0.1:port, or to the Unix socket at path when path is
// given, sends msg, half-closes and returns all it reads back until EOF;
// "no connect" when the connect fails.
inline std::string RoundTrip(int port, const std::string& path, const std::string& msg) {
  int fd = ::socket(path.empty() ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no connect";
  int connected;
  if (path.empty()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (connected != 0) {
    ::close(fd);
    return "no connect";
  }
  std::string out;
  if (::write(fd, msg.data(), msg.size()) == ssize_t(msg.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Host keys made once per process: Ed25519, ECDSA P-384 and RSA 2048.
inline std::vector<std::shared_ptr<ssh::Signer>> HostKeys() {
  static const std::vector<std::shared_ptr<ssh::Signer>> keys = [] {
    std::vector<std::shared_ptr<ssh::Signer>> out;
    EVP_PKEY* made[] = {EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"),
                        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))};
    for (EVP_PKEY* k : made) {
      auto s = ssh::NewSignerFromKey(k);
      EVP_PKEY_free(k);
      if (!s) std::abort();
      out.push_back(*s);
    }
    return out;
  }();
  return keys;
}

// The numbers 1..n, one a line, as `seq 1 n` prints them: a long, checkable
// output for transfers.
inline std::string SeqOutput(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

}  // namespace vdktest_ssh
