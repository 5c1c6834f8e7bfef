// Network addresses as the ends of a connection report them: an IP address
// alone, a TCP address (IP with an optional IPv6 zone, and a port), another
// kind (a Unix socket, a pipe, a stream carried inside another protocol), or
// none. The SSH code hands them to host-key decisions and logs; they print
// as the program's logs show addresses ("192.0.2.7:22", "[::1]:2222").
// Values; safe to copy and share.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netaddr {

// The canonical text of an IP address ("192.0.2.7", "2001:db8::1"; an
// IPv4-mapped IPv6 address as its IPv4 form), or nullopt when text is not
// an IP address. A zone is not accepted here.
std::optional<std::string> ParseIP(std::string_view text);
// Whether ip (an IP text) is a loopback address: 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view ip);

// A range of addresses in CIDR form: an address, "/" and how many of its
// leading bits every address of the range shares ("10.0.0.0/8",
// "fd00::/8"). Bits after the prefix may be set in the text and are
// ignored, as other readers of this form ignore them.
class Prefix {
 public:
  // The range, or nullopt when text is not an address (no zone) followed by
  // "/" and a decimal length of at most 32 (IPv4) or 128 (IPv6) bits.
  static std::optional<Prefix> Parse(std::string_view text);
  // Whether the range holds ip (an IP text). An IPv4-mapped IPv6 address,
  // in the range or in ip, is its IPv4 form, as ParseIP reads it; an
  // address of the other family, and text that is no address, is outside.
  bool Contains(std::string_view ip) const;

 private:
  Prefix() = default;
  bool v6_ = false;
  unsigned char bytes_[16] = {};
  int bits_ = 0;
};

struct Addr {
  enum class Kind { kNone, kIP, kTCP, kOther };
  Kind kind = Kind::kNone;
  // kIP, kTCP: the canonical IP text; empty for a TCP address without an IP
  // (a listener's wildcard, or a name that is no IP literal).
  std::string ip;
  std::string zone;   // kTCP: the IPv6 zone, or empty
  uint16_t port = 0;  // kTCP
  // kOther: what kind of address it is ("unix", "pipe") and its text.
  std::string network;
  std::string text;

  static Addr IP(std::string ip);
  static Addr TCP(std::string ip, uint16_t port, std::string zone = "");
  static Addr Other(std::string network, std::string text);

  // The network name: "ip", "tcp", the kind's own for kOther, "" for none.
  std::string Network() const;
  // kIP: the IP text. kTCP: the IP (with "%zone") and the port joined as
  // host and port; ":22" without an IP. kOther: its text. kNone: "".
  std::string String() const;
  // Whether this is an IP or TCP address whose IP is a loopback address.
  bool IsLoopback() const;

  friend bool operator==(const Addr&, const Addr&) = default;
};

// The address in a socket address structure: a TCP address for AF_INET and
// AF_INET6 (with the zone's interface name for a scoped IPv6 address), a
// "unix" address with the socket's path for AF_UNIX, none otherwise.
Addr FromSockaddr(const sockaddr* sa, socklen_t len);
// The local and the peer address of a connected socket; none when the
// system cannot tell (a pipe, a closed descriptor).
Addr LocalOf(int fd);
Addr PeerOf(int fd);

// Turns Nagle's algorithm off on a TCP socket, so that a small write (a
// keystroke, a window adjustment, an SSH record) leaves at once instead of
// waiting for the peer's delayed acknowledgement. Every socket that carries
// SSH, a forward or an RPC stream is set so. Returns false when fd is no TCP
// socket (a Unix socket, a pipe) or the system refuses; that is no failure
// for the callers, whose connection works either way.
bool SetNoDelay(int fd);
// Whether TCP_NODELAY is set on fd; false for anything but a TCP socket.
bool NoDelay(int fd);

}  // namespace netaddr
