#include "netaddr/netaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netaddr {
namespace {

TEST(ParseIPTest, CanonicalTextsAndRefusals) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"db1", std::nullopt},
      {"192.0.2", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIP(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.8.9.10"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_TRUE(IsLoopback("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopback("::2"));
  EXPECT_FALSE(IsLoopback("128.0.0.1"));
  EXPECT_FALSE(IsLoopback("localhost"));
}

TEST(AddrTest, TextsByKind) {
  EXPECT_EQ(Addr::IP("192.0.2.7").String(), "192.0.2.7");
  EXPECT_EQ(Addr::TCP("192.0.2.7", 22).String(), "192.0.2.7:22");
  EXPECT_EQ(Addr::TCP("fe80::1", 22, "eth0").String(), "[fe80::1%eth0]:22");
  EXPECT_EQ(Addr::TCP("", 2222).String(), ":2222");
  EXPECT_EQ(Addr::Other("unix", "/tmp/s").String(), "/tmp/s");
  EXPECT_EQ(Addr().String(), "");
  EXPECT_EQ(Addr::TCP("::1", 1).Network(), "tcp");
  EXPECT_TRUE(Addr::TCP("::1", 1).IsLoopback());
  EXPECT_FALSE(Addr::Other("unix", "127.0.0.1").IsLoopback());
}

TEST(AddrTest, BothEndsOfALoopbackConnection) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  Addr listening = LocalOf(l);
  ASSERT_EQ(listening.kind, Addr::Kind::kTCP);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sin_port = htons(listening.port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(PeerOf(c), Addr::TCP("127.0.0.1", listening.port));
  EXPECT_EQ(LocalOf(c).ip, "127.0.0.1");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(PeerOf(fds[0]).kind, Addr::Kind::kNone);
  // Nagle off on the TCP end; a pipe is no socket and is left alone.
  EXPECT_FALSE(NoDelay(c));
  EXPECT_TRUE(SetNoDelay(c));
  EXPECT_TRUE(NoDelay(c));
  EXPECT_FALSE(SetNoDelay(fds[0]));
  EXPECT_FALSE(NoDelay(fds[0]));
  for (int fd : {l, c, fds[0], fds[1]}) close(fd);
}

}  // namespace
}  // namespace netaddr
