#include <gtest/gtest.h>

#include "keyutil/keyutil.h"

namespace {

using keyutil::DecodePEM;
using keyutil::EncodePEM;
using keyutil::PEMBlock;

TEST(PEMTest, GenPEMBreaksBase64IntoLinesOf64) {
  std::string der(51, '\xff');  // 68 Base64 characters
  EXPECT_EQ(keyutil::GenPEM(der, "CERTIFICATE"), "-----BEGIN CERTIFICATE-----\n" +
                                                     std::string(64, '/') + "\n////\n" +
                                                     "-----END CERTIFICATE-----\n");
  EXPECT_EQ(keyutil::GenPEM("", "X"), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(PEMTest, HeadersRoundTripWithProcTypeFirst) {
  PEMBlock block{"RSA PRIVATE KEY",
                 {{"DEK-Info", "AES-128-CBC,00ff"}, {"Proc-Type", "4,ENCRYPTED"}},
                 "secret bytes"};
  std::string text = EncodePEM(block);
  EXPECT_TRUE(text.starts_with(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00ff\n\n"))
      << text;
  auto decoded = DecodePEM(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first.Type, "RSA PRIVATE KEY");
  EXPECT_EQ(decoded->first.Bytes, "secret bytes");
  ASSERT_NE(decoded->first.Header("DEK-Info"), nullptr);
  EXPECT_EQ(*decoded->first.Header("DEK-Info"), "AES-128-CBC,00ff");
  EXPECT_EQ(decoded->second, "");
}

TEST(PEMTest, DecodeSkipsLeadingTextAndMalformedBlocksAndGivesTheRest) {
  std::string good = keyutil::GenPEM("abc", "B");
  const std::string inputs[] = {
      "junk before\n" + good + "after",
      "-----BEGIN A-----\n!!!!\n-----END A-----\n" + good + "after",   // bad Base64
      "-----BEGIN A-----\nYWJj\n-----END C-----\n" + good + "after",   // END names another type
      "-----BEGIN A\nYWJj\n-----END A-----\n" + good + "after",        // broken BEGIN line
      "x-----BEGIN A-----\nYWJj\n-----END A-----\n" + good + "after",  // BEGIN not at line start
  };
  for (const std::string& in : inputs) {
    auto decoded = DecodePEM(in);
    ASSERT_TRUE(decoded) << in;
    EXPECT_EQ(decoded->first.Type, "B") << in;
    EXPECT_EQ(decoded->first.Bytes, "abc") << in;
    EXPECT_EQ(decoded->second, "after") << in;
  }
  EXPECT_FALSE(DecodePEM("no block here"));
}

TEST(PEMTest, EveryTruncationOfABlockDecodesOrIsRefusedCleanly) {
  std::string text = EncodePEM({"T", {{"Proc-Type", "4,ENCRYPTED"}}, std::string(100, 'x')});
  for (size_t n = 0; n < text.size(); ++n) {
    auto decoded = DecodePEM(text.substr(0, n));
    // Only the END line's trailing dashes or line feed can go missing
    // without losing the block.
    if (decoded) {
      EXPECT_EQ(decoded->first.Bytes, std::string(100, 'x')) << n;
    }
  }
}

TEST(FingerprintTest, HexPairsJoinedByColons) {
  EXPECT_EQ(keyutil::BytesToFingerprint(std::string("\x0a\x1b\xff", 3)), "0a:1b:ff");
  EXPECT_EQ(keyutil::BytesToFingerprint(std::string(1, '\0')), "00");
  EXPECT_EQ(keyutil::BytesToFingerprint(""), "");
  EXPECT_EQ(keyutil::BytesToFingerprint(std::string(16, '\x01')).size(), 47u);
}

}  // namespace
