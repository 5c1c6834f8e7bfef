#include "netaddr/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <cstring>

#include "urlparse/urlparse.h"

namespace netaddr {

namespace {

std::string V4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

std::string V6Text(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return V4Text(v4);
  }
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

}  // namespace

std::optional<std::string> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than an IPv6 text
  // is no address anyway.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return V4Text(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return V6Text(v6);
  return std::nullopt;
}

bool IsLoopback(std::string_view ip) {
  auto canon = ParseIP(ip);
  if (!canon) return false;
  if (canon->find(':') != std::string::npos) return *canon == "::1";
  return canon->starts_with("127.");
}

namespace {

// The 4 or 16 bytes of an IP text (an IPv4-mapped IPv6 address as its 4),
// and whether it is IPv6; nullopt when text is no address.
struct RawIP {
  bool v6 = false;
  unsigned char bytes[16] = {};
};
std::optional<RawIP> Raw(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  RawIP r;
  if (inet_pton(AF_INET, s.c_str(), r.bytes) == 1) return r;
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(r.bytes, v6.s6_addr + 12, 4);
    return r;
  }
  r.v6 = true;
  std::memcpy(r.bytes, v6.s6_addr, 16);
  return r;
}

}  // namespace

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view length = text.substr(slash + 1);
  // Decimal digits only: no sign, no blank, and few enough not to overflow.
  if (length.empty() || length.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto addr = Raw(text.substr(0, slash));
  if (!addr) return std::nullopt;
  if (!addr->v6 && text.substr(0, slash).find(':') != std::string_view::npos) {
    // An IPv4-mapped network ("::ffff:10.0.0.0/104") is the IPv4 one its
    // addresses are read as.
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  if (bits > (addr->v6 ? 128 : 32)) return std::nullopt;
  Prefix p;
  p.v6_ = addr->v6;
  std::memcpy(p.bytes_, addr->bytes, sizeof p.bytes_);
  p.bits_ = bits;
  return p;
}

bool Prefix::Contains(std::string_view ip) const {
  auto r = Raw(ip);
  if (!r || r->v6 != v6_) return false;
  const int whole = bits_ / 8;
  if (std::memcmp(r->bytes, bytes_, whole) != 0) return false;
  const int rest = bits_ % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (r->bytes[whole] & mask) == (bytes_[whole] & mask);
}

Addr Addr::IP(std::string ip) {
  Addr a;
  a.kind = Kind::kIP;
  a.ip = std::move(ip);
  return a;
}

Addr Addr::TCP(std::string ip, uint16_t port, std::string zone) {
  Addr a;
  a.kind = Kind::kTCP;
  a.ip = std::move(ip);
  a.port = port;
  a.zone = std::move(zone);
  return a;
}

Addr Addr::Other(std::string network, std::string text) {
  Addr a;
  a.kind = Kind::kOther;
  a.network = std::move(network);
  a.text = std::move(text);
  return a;
}

std::string Addr::Network() const {
  switch (kind) {
    case Kind::kIP:
      return "ip";
    case Kind::kTCP:
      return "tcp";
    case Kind::kOther:
      return network;
    case Kind::kNone:
      break;
  }
  return "";
}

std::string Addr::String() const {
  switch (kind) {
    case Kind::kIP:
      return ip;
    case Kind::kTCP: {
      std::string host = ip;
      if (!host.empty() && !zone.empty()) host += "%" + zone;
      return urlparse::JoinHostPort(host, std::to_string(port));
    }
    case Kind::kOther:
      return text;
    case Kind::kNone:
      break;
  }
  return "";
}

bool Addr::IsLoopback() const {
  return (kind == Kind::kIP || kind == Kind::kTCP) && netaddr::IsLoopback(ip);
}

Addr FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa || len < socklen_t(sizeof(sa_family_t))) return {};
  switch (sa->sa_family) {
    case AF_INET: {
      if (len < socklen_t(sizeof(sockaddr_in))) return {};
      sockaddr_in in;
      std::memcpy(&in, sa, sizeof in);
      return Addr::TCP(V4Text(in.sin_addr), ntohs(in.sin_port));
    }
    case AF_INET6: {
      if (len < socklen_t(sizeof(sockaddr_in6))) return {};
      sockaddr_in6 in6;
      std::memcpy(&in6, sa, sizeof in6);
      std::string zone;
      if (in6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        zone = if_indextoname(in6.sin6_scope_id, name) ? name : std::to_string(in6.sin6_scope_id);
      }
      return Addr::TCP(V6Text(in6.sin6_addr), ntohs(in6.sin6_port), zone);
    }
    case AF_UNIX: {
      sockaddr_un un{};
      std::memcpy(&un, sa, std::min<size_t>(len, sizeof un));
      size_t max =
          len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      max = std::min(max, sizeof un.sun_path);
      return Addr::Other("unix", std::string(un.sun_path, strnlen(un.sun_path, max)));
    }
    default:
      return {};
  }
}

Addr LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

Addr PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

bool SetNoDelay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

}  // namespace netaddr
