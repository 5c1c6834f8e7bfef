/*
 * Checks the encoders against known texts and the decoders against both good and malformed input.
 * The refusal tests compare the whole message, so they also pin which byte position gets the
 * blame.
 */
#include "base64/base64.h"

#include <gtest/gtest.h>

namespace {

// RFC 4648 section 10.
TEST(Base64Test, RfcVectorsRoundTripInBothAlphabets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base64::EncodeStd(plain), enc);
    // The fallback "?" equals none of the plain texts, so a failed decode cannot pass for the
    // empty case.
    EXPECT_EQ(base64::DecodeStd(enc).value_or("?"), plain);
    // Without any "=" find gives npos, and substr then keeps the whole text.
    std::string unpadded = enc.substr(0, enc.find('='));
    EXPECT_EQ(base64::EncodeURL(plain), unpadded);
    EXPECT_EQ(base64::DecodeURL(unpadded).value_or("?"), plain);
    EXPECT_EQ(base64::EncodeURLPadded(plain), enc);
    EXPECT_EQ(base64::DecodeURLPadded(enc).value_or("?"), plain);
  }
}

TEST(Base64Test, PaddedUrlFormRefusesTextWithoutItsPadding) {
  // The bits 111110 111111 1111 plus two zero bits are indexes 62, 63 and 60, hence "-_8" and one
  // "=".
  EXPECT_EQ(base64::EncodeURLPadded(std::string("\xfb\xff", 2)), "-_8=");
  auto r = base64::DecodeURLPadded("-_8");
  ASSERT_FALSE(r);
  // Three characters hold no complete group of four, so the position is 3 / 4 * 4 = 0.
  EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte 0");
  EXPECT_FALSE(base64::DecodeURLPadded("+/8="));  // standard alphabet
}

TEST(Base64Test, UrlAlphabetDiffersOnlyInTwoCharacters) {
  // These three bytes split into indexes 62, 63, 62, 63, the two places where the alphabets
  // differ.
  std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64::EncodeStd(bytes), "+/+/");
  EXPECT_EQ(base64::EncodeURL(bytes), "-_-_");
  EXPECT_EQ(base64::DecodeURL("-_-_").value_or(""), bytes);
}

TEST(Base64Test, MalformedTextIsRefused) {
  struct Case {
    bool url;
    std::string text;
    std::string message;
  };
  // Length is checked before content: the 9-character text is blamed at 9 / 4 * 4 = 8, not at its
  // newline, byte 4.
  const Case cases[] = {
      {false, "Zg=", "illegal base64 data at input byte 0"},         // not a multiple of 4
      {false, "Z===", "illegal base64 data at input byte 1"},        // one character alone
      {false, "Zh==", "illegal base64 data at input byte 1"},        // non-zero spare bits
      {false, "Zm9v\nYg==", "illegal base64 data at input byte 8"},  // 9 characters
      {false, "Zm-v", "illegal base64 data at input byte 2"},        // URL character
      {false, "Zg==Zg==", "illegal base64 data at input byte 2"},    // padding inside
      {true, "Zg==", "illegal base64 data at input byte 2"},         // padding refused
      {true, "Zm9vY", "illegal base64 data at input byte 4"},        // dangling character
      {true, "Zm+v", "illegal base64 data at input byte 2"},         // standard character
      {true, "Zh", "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    auto r = c.url ? base64::DecodeURL(c.text) : base64::DecodeStd(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

}  // namespace
