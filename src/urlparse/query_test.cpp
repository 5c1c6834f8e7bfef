#include "urlparse/query.h"

#include <gtest/gtest.h>

namespace urlparse {
namespace {

TEST(QueryTest, QueryRoundTripsThroughFormEscaping) {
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

TEST(QueryTest, TheLenientReaderDropsOnlyTheBadPairs) {
  EXPECT_EQ(ParseQueryLenient("a=1&b=%zz&c;d=2&e=x+y%21&f=%4&a=3"),
            (Query{{"a", "1"}, {"e", "x y!"}, {"a", "3"}}));
  EXPECT_EQ(ParseQueryLenient(""), Query{});
}

TEST(QueryTest, PathUnescapeKeepsPlusSigns) {
  EXPECT_EQ(*PathUnescape("/t/a+b%20c%2Fd"), "/t/a+b c/d");
  for (const char* bad : {"/t/%", "/t/%4", "/t/%zz"}) EXPECT_FALSE(PathUnescape(bad)) << bad;
}

TEST(QueryTest, PathEscapeKeepsSeparatorsAndEscapesTheRest) {
  EXPECT_EQ(PathEscape("/t/acme"), "/t/acme");
  EXPECT_EQ(PathEscape("/t/a b?c#d%e"), "/t/a%20b%3Fc%23d%25e");
  EXPECT_EQ(PathEscape("/t/x@y:z;w=1&$+,"), "/t/x@y:z;w=1&$+,");
  EXPECT_EQ(PathEscape("/t/\xc3\xa9"), "/t/%C3%A9");
}

TEST(QueryTest, UserinfoEscapeLeavesNoSeparatorOfTheAuthority) {
  EXPECT_EQ(UserinfoEscape("a-Z_0.~$&+,;="), "a-Z_0.~$&+,;=");
  EXPECT_EQ(UserinfoEscape("u:p@h/x?y#z%"), "u%3Ap%40h%2Fx%3Fy%23z%25");
  EXPECT_EQ(UserinfoEscape(std::string("a b\0\xff", 5)), "a%20b%00%FF");
}

}  // namespace
}  // namespace urlparse
