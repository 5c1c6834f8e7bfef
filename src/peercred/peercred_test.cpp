// The owner of a connection's peer socket, by both sources, over IPv4 and
// IPv6 loopback and over Unix sockets; the proc table reader on a fixture;
// the same-user check against a client of another user.
#include "peercred/peercred.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "sysfd/sysfd.h"
#include "testing/files.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace peercred {
namespace {

// A listener on loopback of the family, with its address; an empty fd when
// the family has no loopback here.
struct Listening {
  sysfd::Fd fd;
  sockaddr_storage addr{};
  socklen_t len = 0;
  int Port() const {
    return ntohs(addr.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&addr)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
};

Listening Listen(int family) {
  Listening l;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&l.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&l.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    l.len = sizeof *in6;
  }
  l.fd = sysfd::Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), l.len) != 0 ||
      ::listen(l.fd.get(), 4) != 0) {
    l.fd.Reset();
    return l;
  }
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &l.len);
  return l;
}

sysfd::Fd Dial(const Listening& l) {
  sysfd::Fd dialler(::socket(l.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(dialler.get(), reinterpret_cast<const sockaddr*>(&l.addr), l.len) != 0) return {};
  return dialler;
}

// A connected pair over loopback of the family: the accepted end and the
// dialling end; empty when the family has no loopback here.
std::pair<sysfd::Fd, sysfd::Fd> Pair(int family) {
  Listening l = Listen(family);
  if (!l.fd) return {};
  sysfd::Fd dialler = Dial(l);
  if (!dialler) return {};
  return {sysfd::Fd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)), std::move(dialler)};
}

// Every source of a TCP peer's owner, by name.
const std::pair<const char*, std::function<errors::Result<uid_t>(int)>> kSources[] = {
    {"either", PeerOwner},
    {"sock_diag", detail::PeerOwnerBySockDiag},
    {"proc",
     [](int fd) { return detail::PeerOwnerByProcNet(fd, "/proc/net/tcp", "/proc/net/tcp6"); }}};

TEST(PeerOwnerTest, EverySourceFindsThisProcessOverBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    auto [accepted, dialler] = Pair(family);
    if (!accepted) {
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    for (const auto& [name, source] : kSources) {
      SCOPED_TRACE(std::string(name) + (family == AF_INET ? " v4" : " v6"));
      auto uid = source(accepted.get());
      ASSERT_TRUE(uid) << uid.error().Message();
      EXPECT_EQ(*uid, ::getuid());
    }
  }
}

TEST(PeerOwnerTest, AUnixPeerIsThisProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  sysfd::Fd a(pair[0]), b(pair[1]);
  auto uid = PeerOwner(a.get());
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_TRUE(CheckSameUser(a.get()));
}

// A client of another user, over TCP and over a Unix socket anyone may
// reach, is refused with its uid.
TEST(CheckSameUserTest, AnotherUsersPeerIsRefused) {
  if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  auto [accepted, dialler] = Pair(AF_INET);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(CheckSameUser(accepted.get()));

  Listening tcp = Listen(AF_INET);
  ASSERT_TRUE(tcp.fd);

  vdktest::TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string path = (dir.Path() / "s").string();
  sysfd::Fd unix_l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, sizeof un.sun_path - 1);
  ASSERT_EQ(::bind(unix_l.get(), reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ::chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(unix_l.get(), 1), 0);

  const std::pair<int, std::function<void()>> listeners[] = {
      {tcp.fd.get(), [&] { vdktest::OtherUserExchange(tcp.Port(), "x"); }},
      {unix_l.get(), [&] { vdktest::OtherUserExchange(path, "x"); }},
  };
  for (const auto& [l, client] : listeners) {
    std::thread other(client);
    sysfd::Fd conn(::accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    auto uid = PeerOwner(conn.get());
    auto st = CheckSameUser(conn.get());
    conn.Reset();
    other.join();
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, vdktest::kOtherUid);
    ASSERT_FALSE(st);
    auto refused = errors::As<OtherUser>(st.error());
    ASSERT_NE(refused, nullptr) << st.error().Message();
    EXPECT_EQ(refused->Peer, vdktest::kOtherUid);
    EXPECT_NE(st.error().Message().find("only uid " + std::to_string(::geteuid()) + " may connect"),
              std::string::npos)
        << st.error().Message();
  }
}

// Once a peer's program has closed its socket the kernel reports the socket
// with uid 0 whoever opened it, which is root's: a listener run as root must
// not take that for its own user. Such a peer is refused by every source,
// another user's and (as its owner cannot be told) this user's alike.
TEST(CheckSameUserTest, APeerThatClosedBeforeTheAcceptIsRefused) {
  const std::string other_user_skip = vdktest::CannotRunAsOtherUser();
  const std::pair<const char*, std::function<void(const Listening&)>> clients[] = {
      {"another user", [](const Listening& l) { vdktest::OtherUserSendAndClose(l.Port(), "x"); }},
      {"this user",
       [](const Listening& l) {
         sysfd::Fd d = Dial(l);
         ASSERT_TRUE(d);
         ASSERT_EQ(::write(d.get(), "x", 1), 1);
       }},
  };
  for (const auto& [who, client] : clients) {
    SCOPED_TRACE(who);
    if (std::string(who) == "another user" && !other_user_skip.empty()) continue;
    Listening l = Listen(AF_INET);
    ASSERT_TRUE(l.fd);
    client(l);
    sysfd::Fd conn(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    char byte = 0;
    ASSERT_EQ(::read(conn.get(), &byte, 1), 1);  // it was delivered before the close
    for (const auto& [name, source] : kSources) {
      SCOPED_TRACE(name);
      auto uid = source(conn.get());
      EXPECT_FALSE(uid) << "owner " << *uid;
    }
    auto st = CheckSameUser(conn.get());
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::As<OtherUser>(st.error()), nullptr) << st.error().Message();
    EXPECT_NE(st.error().Message().find("cannot find the owner of the connection from 127.0.0.1:"),
              std::string::npos)
        << st.error().Message();
  }
}

// The table form ("ADDR:PORT" in hex) of an IPv4 end.
std::string ProcHexV4(const sockaddr_in& in) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%04X", unsigned(in.sin_addr.s_addr),
                unsigned(ntohs(in.sin_port)));
  return buf;
}

// Once the kernel's query has answered that the peer closed its socket, the
// tables are not read: a table that claims the peer is this user's, live,
// is never consulted.
TEST(CheckSameUserTest, AClosedPeerIsRefusedWithoutReadingTheTables) {
  Listening l = Listen(AF_INET);
  ASSERT_TRUE(l.fd);
  {
    sysfd::Fd d = Dial(l);
    ASSERT_TRUE(d);
  }
  sysfd::Fd conn(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&self), &len), 0);
  len = sizeof peer;
  ASSERT_EQ(::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "tcp",
                     "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt "
                     "  uid  timeout inode\n   0: " +
                         ProcHexV4(peer) + " " + ProcHexV4(self) +
                         " 01 00000000:00000000 00:00000000 00000000 " +
                         std::to_string(::geteuid()) + " 0 4242 1 0000000000000000 20 4 30 10 -1\n");
  ASSERT_TRUE(detail::PeerOwnerByProcNet(conn.get(), dir.Path() / "tcp", dir.Path() / "tcp6"))
      << "the table names the connection";
  auto diag = detail::PeerOwnerBySockDiag(conn.get());
  ASSERT_FALSE(diag) << "sock_diag gave owner " << *diag;
  auto uid = detail::PeerOwnerFrom(conn.get(), dir.Path() / "tcp", dir.Path() / "tcp6");
  ASSERT_FALSE(uid) << "the table's owner " << *uid << " was taken";
  EXPECT_NE(uid.error().Message().find("the peer has closed its socket"), std::string::npos)
      << uid.error().Message();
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
      "0 3 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:C353 0100007F:0D3D 06 00000000:00000000 03:00000F9C 00000000     0        "
      "0 0 3 0000000000000000\n");
  struct Case {
    const char* local;
    const char* remote;
    std::optional<uid_t> want;
  } cases[] = {
      {"0100007F:C350", "0100007F:0D3D", 1000},
      {"0100007F:0D3D", "0100007F:C350", std::nullopt},  // the other end is not it
      {"0100007F:C351", "0100007F:0D3D", std::nullopt},  // a uid that is no number
      {"0100007F:C352", "0100007F:0D3D", std::nullopt},
      {"0100007F:C353", "0100007F:0D3D", std::nullopt},  // closed: no inode, uid 0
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
}  // namespace peercred
