#include "jsonw/escape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "text/text.h"

namespace jsonw {
namespace {

std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(AppendStringTest, EscapesAsGoEncodingJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x0b\x1f", 6), R"("\u0000\u0001\b\f\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"caf\u00e9 \u263a \U0001f600", "\"caf\u00e9 \u263a \U0001f600\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want) << in;
}

TEST(AppendStringTest, HtmlEscapingCanBeTurnedOff) {
  EXPECT_EQ(Str("<a&b>", false), R"("<a&b>")");
  // Everything else is escaped the same way without it.
  EXPECT_EQ(Str("\"\n\u2028", false), R"("\"\n\u2028")");
}

TEST(AppendStringTest, ReplacesEachInvalidUtf8ByteWithReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated euro sign
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\x80\xe2\x82\xac", "\"\\ufffd\u20ac\""},    // stray byte, then valid
      {"\xef\xbf\xbd", "\"\ufffd\""},               // a real U+FFFD stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want);
}

TEST(AppendDoubleTest, ShortestFormAsGoEncodingJson) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-10, "-1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    EXPECT_TRUE(AppendDouble(out, v));
    EXPECT_EQ(out, want) << v;
  }
}

TEST(AppendFloatTest, ShortestFormOfTheFloatItself) {
  const std::pair<float, std::string> cases[] = {
      {0.1f, "0.1"},       {1.0f / 3, "0.33333334"}, {16777216.0f, "16777216"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"},          {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, in));
    EXPECT_EQ(out, want);
  }
  std::string out;
  EXPECT_FALSE(AppendFloat(out, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(out, "");
}

TEST(AppendDoubleTest, WholeNumbersPastTheMantissaUseTheShortestDigits) {
  const std::pair<double, std::string> cases[] = {
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {-1152921504606846976.0, "-1152921504606847000"},
      {1e20, "100000000000000000000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {123456789012345678.0, "123456789012345680"},
      {999999999999999868928.0, "999999999999999900000"},  // just below 1e21
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, in));
    EXPECT_EQ(out, want);
  }
  const std::pair<float, std::string> floats[] = {
      {16777216.0f, "16777216"}, {1e20f, "100000000000000000000"}, {3e10f, "30000000000"}};
  for (const auto& [in, want] : floats) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, in));
    EXPECT_EQ(out, want);
  }
}

TEST(AppendDoubleTest, EveryOutputReadsBackToTheSameValue) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> exponent(-7, 22);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Every other value in the range where the plain form is used.
    if (i % 2 != 0) d = std::pow(10.0, exponent(rng)) * (bits % 3 == 0 ? -1 : 1);
    std::string out;
    if (!AppendDouble(out, d)) {
      EXPECT_FALSE(std::isfinite(d));
      continue;
    }
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    // The plain form has the same (shortest) digits as the general formatter.
    if (std::fabs(d) >= 1e-6 && std::fabs(d) < 1e21) {
      EXPECT_EQ(out, text::FormatFloat(d, 'f', -1));
    }
    const auto fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    out.clear();
    if (AppendFloat(out, f)) {
      EXPECT_EQ(std::strtof(out.c_str(), nullptr), f) << out;
    }
  }
}

TEST(AppendDoubleTest, RefusesNanAndInfinity) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendDouble(out, v));
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace jsonw
