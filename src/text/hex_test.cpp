#include "text/hex.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace text {
namespace {

TEST(HexTest, EncodesEveryByteAndDecodesBothCases) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string hex = HexEncode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(HexDecode(hex), all);
  EXPECT_EQ(HexDecode("ABcd09"), std::string("\xab\xcd\x09"));
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode(""), std::string());
}

TEST(HexTest, SeparatedFormPutsTheSeparatorOnlyBetweenBytes) {
  EXPECT_EQ(HexEncode(std::string("\x01\xab\xff"), ':'), "01:ab:ff");
  EXPECT_EQ(HexEncode(std::string("\x7f"), ':'), "7f");
  EXPECT_EQ(HexEncode("", ':'), "");
}

TEST(HexTest, RejectsOddLengthsAndNonDigits) {
  for (const char* bad : {"a", "abc", "0g", "g0", " 00", "0x", "-1"}) {
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
  }
  // The characters next to the digit ranges, and bytes past ASCII.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', '\0', '\xff'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
  }
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('F'), 15);
}

}  // namespace
}  // namespace text
