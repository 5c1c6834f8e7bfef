// The owner of a connection's peer socket, by both sources, over IPv4 and
// IPv6 loopback; the proc table reader on a fixture.
#include "local/clientproxy/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "sysfd/sysfd.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace local::clientproxy {
namespace {

// A connected pair over loopback of the family: the accepted end and the
// dialling end; empty when the family has no loopback here.
std::pair<sysfd::Fd, sysfd::Fd> Pair(int family) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  sysfd::Fd l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(l.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.get(), 1) != 0) {
    return {};
  }
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  sysfd::Fd dialler(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(dialler.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  return {sysfd::Fd(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC)), std::move(dialler)};
}

TEST(PeerOwnerTest, EverySourceFindsThisProcessOverBothFamilies) {
  const std::pair<const char*, std::function<errors::Result<uid_t>(int)>> sources[] = {
      {"either", PeerOwner},
      {"sock_diag", detail::PeerOwnerBySockDiag},
      {"proc",
       [](int fd) { return detail::PeerOwnerByProcNet(fd, "/proc/net/tcp", "/proc/net/tcp6"); }}};
  for (int family : {AF_INET, AF_INET6}) {
    auto [accepted, dialler] = Pair(family);
    if (!accepted) {
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    for (const auto& [name, source] : sources) {
      SCOPED_TRACE(std::string(name) + (family == AF_INET ? " v4" : " v6"));
      auto uid = source(accepted.get());
      ASSERT_TRUE(uid) << uid.error().Message();
      EXPECT_EQ(*uid, ::getuid());
    }
  }
}

TEST(ProcNetTableTest, FindsTheLineOfTheExactEnds) {
  vdktest::TempDir dir;
  const auto table = dir.Path() / "tcp";
  vdktest::WriteFile(
      table,
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0D3D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:0D3D 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:C351 0100007F:0D3D 01 00000000:00000000 00:00000000 00000000  x        "
      "0 3 1 0000000000000000 20 4 30 10 -1\n");
  struct Case {
    const char* local;
    const char* remote;
    std::optional<uid_t> want;
  } cases[] = {
      {"0100007F:C350", "0100007F:0D3D", 1000},
      {"0100007F:0D3D", "0100007F:C350", std::nullopt},  // the other end is not it
      {"0100007F:C351", "0100007F:0D3D", std::nullopt},  // a uid that is no number
      {"0100007F:C352", "0100007F:0D3D", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.local);
    auto uid = detail::FindInProcNetTable(table, tc.local, tc.remote);
    if (tc.want) {
      ASSERT_TRUE(uid) << uid.error().Message();
      EXPECT_EQ(*uid, *tc.want);
    } else {
      EXPECT_FALSE(uid);
    }
  }
  EXPECT_FALSE(detail::FindInProcNetTable(dir.Path() / "missing", "a", "b"));
}

}  // namespace
}  // namespace local::clientproxy
