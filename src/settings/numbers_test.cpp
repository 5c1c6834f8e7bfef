#include "settings/numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace settings {
namespace {

TEST(NumbersTest, ParseIntWithBasePrefixes) {
  struct Case {
    std::string in;
    int base;
    int64_t want;
    std::string error;
  } cases[] = {
      {"22", 0, 22, ""},
      {"-5", 0, -5, ""},
      {"+7", 0, 7, ""},
      {"010", 0, 8, ""},
      {"0x1F", 0, 31, ""},
      {"0o17", 0, 15, ""},
      {"0b101", 0, 5, ""},
      {"0", 0, 0, ""},
      {"1_000", 0, 1000, ""},
      {"0x_1F", 0, 31, ""},
      {"9223372036854775807", 0, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 0, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0, 0, "parsing \"9223372036854775808\": value out of range"},
      {"1__0", 0, 0, "parsing \"1__0\": invalid syntax"},
      {"_1", 0, 0, "parsing \"_1\": invalid syntax"},
      {"1_", 0, 0, "parsing \"1_\": invalid syntax"},
      {"09", 0, 0, "parsing \"09\": invalid syntax"},
      {"0x", 0, 0, "parsing \"0x\": invalid syntax"},
      {"", 0, 0, "parsing \"\": invalid syntax"},
      {"-", 0, 0, "parsing \"-\": invalid syntax"},
      {"1e3", 10, 0, "parsing \"1e3\": invalid syntax"},
      {"0x10", 10, 0, "parsing \"0x10\": invalid syntax"},
      {"1_0", 10, 0, "parsing \"1_0\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = ParseInt(c.in, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(NumbersTest, ParseUintBoundsAndBooleans) {
  EXPECT_EQ(*ParseUint("4294967295", 10, 32), 4294967295u);
  EXPECT_EQ(ParseUint("4294967296", 10, 32).error().Message(),
            "parsing \"4294967296\": value out of range");
  EXPECT_FALSE(ParseUint("-1", 10, 32));
  EXPECT_FALSE(ParseUint("+1", 10, 32));
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_EQ(ParseBool("yes").error().Message(), "parsing \"yes\": invalid syntax");
  EXPECT_EQ(*ParseFloat("-1.5e3"), -1500.0);
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_EQ(ParseFloat("1e999").error().Message(), "parsing \"1e999\": value out of range");
}

}  // namespace
}  // namespace settings
