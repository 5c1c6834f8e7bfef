#include "jose/primitives.h"

#include <gtest/gtest.h>

#include "base64/base64.h"
#include "jose/jose.h"

namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 3394 section 4.
TEST(AESKeyWrapTest, RfcVectorsWrapAndUnwrap) {
  struct Case {
    const char* kek;
    const char* key;
    const char* wrapped;
  };
  const Case cases[] = {
      {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
       "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
       "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
       "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
  };
  for (const Case& c : cases) {
    auto wrapped = jose::detail::AESKeyWrap(Unhex(c.kek), Unhex(c.key));
    ASSERT_TRUE(wrapped) << c.wrapped;
    EXPECT_EQ(*wrapped, Unhex(c.wrapped));
    EXPECT_EQ(jose::detail::AESKeyUnwrap(Unhex(c.kek), Unhex(c.wrapped)).value_or(""),
              Unhex(c.key));
    std::string bad = Unhex(c.wrapped);
    bad[3] ^= 1;
    EXPECT_FALSE(jose::detail::AESKeyUnwrap(Unhex(c.kek), bad));
  }
  EXPECT_FALSE(jose::detail::AESKeyWrap(std::string(20, 'k'), std::string(16, 'x')));
  EXPECT_FALSE(jose::detail::AESKeyWrap(std::string(16, 'k'), std::string(12, 'x')));
}

// RFC 7518 appendix C: ECDH-ES between Alice's ephemeral key and Bob's key,
// A128GCM, "apu" Alice, "apv" Bob.
TEST(ConcatKDFTest, RfcAppendixCDerivesTheKnownKey) {
  auto alice = jose::ParseJWK(R"({"kty":"EC","crv":"P-256",
      "x":"gI0GAILBdu7T53akrFmMyGcsF3n5dO7MmwNBHKW5SV0",
      "y":"SLW_xSffzlPWrHEVI30DHM_4egVwt3NQqeUD7nMFpps",
      "d":"0_NxaRPUMQoAJt50Gz8YiTr8gRTwyEaCumd-MToTmIo"})");
  auto bob = jose::ParseJWK(R"({"kty":"EC","crv":"P-256",
      "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
      "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck",
      "d":"VEmDZpDXXK8p8N0Cndsxs924q6nS1RXFASRl6BfUqdw"})");
  ASSERT_TRUE(alice) << alice.error().Message();
  ASSERT_TRUE(bob) << bob.error().Message();
  auto z = jose::detail::ECDH(alice->Key, bob->Key);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, jose::detail::ECDH(bob->Key, alice->Key).value_or(""));
  std::string key = jose::detail::ConcatKDF(*z, "A128GCM", "Alice", "Bob", 128);
  EXPECT_EQ(base64::EncodeURL(key), "VqqN6vgjbSBcIijNcacQGg");
}

TEST(InflateTest, RoundTripsAndStopsAtTheCap) {
  std::string big(jose::kMaxInflatedSize + 1, 'a');
  auto bomb = jose::detail::Deflate(big);
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 64u * 1024);
  auto r = jose::detail::Inflate(*bomb, jose::kMaxInflatedSize);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "jose: decompressed payload larger than 16777216 bytes");
  big.pop_back();
  EXPECT_EQ(
      jose::detail::Inflate(jose::detail::Deflate(big).value(), jose::kMaxInflatedSize)->size(),
      big.size());

  std::string small = jose::detail::Deflate("hello hello hello").value();
  EXPECT_EQ(jose::detail::Inflate(small, 100).value_or(""), "hello hello hello");
  EXPECT_FALSE(jose::detail::Inflate(small.substr(0, small.size() - 1), 100));  // truncated
  EXPECT_FALSE(jose::detail::Inflate(small + "x", 100));                        // trailing data
  EXPECT_FALSE(jose::detail::Inflate("\xff\xff\xff", 100));                     // not DEFLATE
}

}  // namespace
