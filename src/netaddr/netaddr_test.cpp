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

TEST(PrefixTest, RangesHoldTheirAddressesOnly) {
  struct Case {
    const char* range;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // host bits in the text are ignored
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"10.0.0.0/8", "db.10.example", false},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.range);
    ASSERT_TRUE(p) << c.range;
    EXPECT_EQ(p->Contains(c.ip), c.in) << c.range << " " << c.ip;
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "fd00::/129", "10.0.0.0/+8",
                          "10.0.0.0/ 8", "10.0.0/8", "example.com/8", "fe80::1%eth0/64",
                          "[fd00::]/8", "::ffff:10.0.0.0/95", "10.0.0.0/0008"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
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
