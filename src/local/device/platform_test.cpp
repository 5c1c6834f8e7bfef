// Address texts and tests, and the Linux host facts on this machine.
#include "local/device/platform.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <climits>

#include "local/device/device_test_support.h"

namespace local::device {
namespace {

TEST(IPTest, Text) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of equal runs
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"::ffff:10.0.0.5", "10.0.0.5"},  // IPv4-mapped: dotted
      {"::10.0.0.5", "::a00:5"},        // IPv4-compatible: plain IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIP(c.in).String(), c.want) << c.in;
  EXPECT_EQ(IP{}.String(), "<nil>");
  EXPECT_EQ((IP{{1, 2, 3}}.String()), "?010203");
}

TEST(IPTest, GlobalUnicast) {
  for (const char* yes : {"10.0.0.5", "192.168.1.20", "172.16.0.1", "8.8.8.8", "2001:db8::1",
                          "fd00::1", "::ffff:10.0.0.5"}) {
    EXPECT_TRUE(ParseIP(yes).IsGlobalUnicast()) << yes;
  }
  for (const char* no : {"0.0.0.0", "127.0.0.1", "169.254.3.4", "224.0.0.1", "255.255.255.255",
                         "::", "::1", "fe80::1", "febf::1", "ff02::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(ParseIP(no).IsGlobalUnicast()) << no;
  }
}

TEST(IPTest, SortByBytes) {
  std::vector<IP> ips = {ParseIP("192.168.1.20"), ParseIP("10.0.0.5"), ParseIP("10.0.0.40"),
                         ParseIP("9.255.255.255")};
  sortIPs(ips);
  std::vector<std::string> got;
  for (const auto& ip : ips) got.push_back(ip.String());
  EXPECT_EQ(got,
            (std::vector<std::string>{"9.255.255.255", "10.0.0.5", "10.0.0.40", "192.168.1.20"}));
}

TEST(LinuxHostFactsTest, AnswersForThisMachine) {
  auto host = NewLinuxHostFacts();
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(host->Hostname().value_or(""), name);
  EXPECT_EQ(host->OSType(), "Linux");
  EXPECT_GT(host->TotalMemory().value_or(0), 0u);
  EXPECT_TRUE(host->Uptime().has_value());
  EXPECT_FALSE(host->GetUname().Machine.empty());

  auto ifaces = host->Interfaces();
  ASSERT_TRUE(ifaces.has_value()) << ifaces.error().Message();
  ASSERT_FALSE(ifaces->empty());
  for (size_t i = 1; i < ifaces->size(); ++i) EXPECT_LT((*ifaces)[i - 1].Index, (*ifaces)[i].Index);
  auto lo = host->InterfaceByName("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->Index, static_cast<int>(::if_nametoindex("lo")));
  EXPECT_TRUE(lo->HardwareAddr.empty());  // all zero on loopback
  auto addrs = host->Addrs(*lo);
  ASSERT_TRUE(addrs.has_value());
  std::vector<std::string> texts;
  for (const auto& a : *addrs) texts.push_back(a.String());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());

  EXPECT_FALSE(host->InterfaceByName("no-such-if0").has_value());
}

}  // namespace
}  // namespace local::device
