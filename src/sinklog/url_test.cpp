#include "sinklog/url.h"

#include <gtest/gtest.h>

namespace sinklog {
namespace {

TEST(URLTest, SplitsSchemeAuthorityPathAndQuery) {
  struct {
    const char* in;
    URL want;
  } cases[] = {
      {"stderr", {"", "", "stderr", ""}},
      {"/var/log/a.log", {"", "", "/var/log/a.log", ""}},
      {"vdk-log-dir:?keep=3&prefix=x", {"vdk-log-dir", "", "", "keep=3&prefix=x"}},
      {"FILE:///tmp/x?y#frag", {"file", "", "/tmp/x", "y"}},
      {"file://localhost/tmp/x", {"file", "localhost", "/tmp/x", ""}},
      {"rel/a:b", {"", "", "rel/a:b", ""}},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->Scheme, c.want.Scheme) << c.in;
    EXPECT_EQ(u->Host, c.want.Host) << c.in;
    EXPECT_EQ(u->Path, c.want.Path) << c.in;
    EXPECT_EQ(u->RawQuery, c.want.RawQuery) << c.in;
  }
  for (const char* bad : {"", ":nothing", "a\nb"}) EXPECT_FALSE(ParseURL(bad)) << bad;
}

TEST(URLTest, QueryRoundTripsThroughFormEscaping) {
  EXPECT_EQ(QueryEscape("/tmp/a b&c=d~-_.é"), "%2Ftmp%2Fa+b%26c%3Dd~-_.%C3%A9");
  const std::string encoded =
      EncodeQuery({{"suffix", ".log"}, {"keep", "30"}, {"log-dir", "/tmp/my logs"}});
  EXPECT_EQ(encoded, "keep=30&log-dir=%2Ftmp%2Fmy+logs&suffix=.log");
  auto q = ParseQuery(encoded);
  ASSERT_TRUE(q);
  ASSERT_NE(QueryGet(*q, "log-dir"), nullptr);
  EXPECT_EQ(*QueryGet(*q, "log-dir"), "/tmp/my logs");
  EXPECT_EQ(QueryGet(*q, "missing"), nullptr);

  auto loose = ParseQuery("a&&b=&c=1");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, (Query{{"a", ""}, {"b", ""}, {"c", "1"}}));
  for (const char* bad : {"a=%zz", "a=%4", "a=1;b=2"}) EXPECT_FALSE(ParseQuery(bad)) << bad;
}

}  // namespace
}  // namespace sinklog
