#include "ossl/ossl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace {

TEST(OsslTest, ErrorCarriesAndDrainsTheQueue) {
  ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
  errors::Error e = ossl::Error("signing");
  EXPECT_TRUE(e.Message().starts_with("signing: error:")) << e.Message();
  EXPECT_EQ(ossl::DrainErrors(), "");
  EXPECT_EQ(ossl::Error("signing").Message(), "signing");
}

TEST(OsslTest, BignumBytesPadsToWidthAndRoundTrips) {
  ossl::BignumPtr n = ossl::BignumFromBytes(std::string("\x01\x02", 2));
  ASSERT_TRUE(n);
  EXPECT_EQ(ossl::BignumBytes(n.get()), std::string("\x01\x02", 2));
  EXPECT_EQ(ossl::BignumBytes(n.get(), 4), std::string("\0\0\x01\x02", 4));
  EXPECT_EQ(ossl::BignumBytes(n.get(), 1), std::string("\x01\x02", 2));
}

TEST(OsslTest, Sha256HexIsTheLowerCaseDigest) {
  EXPECT_EQ(ossl::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ossl::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OsslTest, RandomBytesDiffer) {
  auto a = ossl::RandomBytes(32);
  auto b = ossl::RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(OsslTest, UUIDsAreVersion4WithTheRFC4122Variant) {
  EXPECT_EQ(ossl::FormatUUIDv4(std::string(16, '\xff')), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(ossl::FormatUUIDv4(std::string(16, '\0')), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(ossl::FormatUUIDv4("short"), "");
  auto a = ossl::NewUUID();
  auto b = ossl::NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
}

}  // namespace
