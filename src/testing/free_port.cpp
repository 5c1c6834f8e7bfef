#include "testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <string>

#include "errors/syserr.h"
#include "testing/failure.h"

namespace vdktest {
namespace {

// Below this are the well-known ports and the ones daemons commonly take.
constexpr int kLowestPort = 10000;
// The ephemeral range when /proc cannot say (Linux's default).
constexpr int kDefaultEphemeralStart = 32768, kDefaultEphemeralEnd = 60999;
// Candidates tried per call before giving up: a range of thousands where
// nearly every port is free.
constexpr int kTriesPerCall = 200;
// A prime step through the range, so consecutive picks of one process lie
// far apart and two processes' sequences rarely meet.
constexpr unsigned kStride = 7919;

struct Range {
  int first = 0;
  int count = 0;  // ports first .. first+count-1
};

// The ports we may name: from kLowestPort up to the ephemeral range, or
// above it when the range starts too low to leave room below.
Range NamedRange() {
  int lo = kDefaultEphemeralStart, hi = kDefaultEphemeralEnd;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(in >> lo >> hi) || lo < 1 || hi < lo || hi > 65535) {
    lo = kDefaultEphemeralStart;
    hi = kDefaultEphemeralEnd;
  }
  if (lo - kLowestPort >= 1000) return {kLowestPort, lo - kLowestPort};
  if (65535 - hi >= 1000) return {hi + 1, 65535 - hi};
  return {kLowestPort, 65536 - kLowestPort};  // no room outside: take any
}

// True when 127.0.0.1:port could be bound just now (no listener, no
// socket bound to it; without SO_REUSEADDR a lingering connection counts).
bool Bindable(int port, std::string* err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = "socket: " + errors::ErrnoText(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) *err = "bind 127.0.0.1:" + std::to_string(port) + ": " + errors::ErrnoText(errno);
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  static const Range range = NamedRange();
  // Each process starts at a random place of the range and walks it.
  static std::atomic<unsigned> next{std::random_device{}()};
  std::string err;
  for (int i = 0; i < kTriesPerCall; ++i) {
    const unsigned step = next.fetch_add(1, std::memory_order_relaxed);
    const int port = range.first + int((step * kStride) % unsigned(range.count));
    if (Bindable(port, &err)) return port;
    if (err.starts_with("socket:")) break;
  }
  detail::RecordFailure("FreeLoopbackPort: no free port between " + std::to_string(range.first) +
                        " and " + std::to_string(range.first + range.count - 1) + ": " + err);
  return 0;
}

bool SaysPortTaken(std::string_view text) {
  for (std::string_view said : {"Address already in use", "Cannot bind any address",
                                "port forwarding failed for listen port"}) {
    if (text.find(said) != std::string_view::npos) return true;
  }
  return false;
}

bool RanIntoTakenPort(const errors::Result<process::Output>& run) {
  if (run) return false;
  if (auto e = errors::As<process::ExitError>(run.error()); e && SaysPortTaken(e->err)) return true;
  return SaysPortTaken(run.error().Message());
}

}  // namespace vdktest
