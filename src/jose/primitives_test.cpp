#include "jose/primitives.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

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

namespace {

// RFC 7520 figure 72: the plaintext of the JWE examples (with two en dashes).
constexpr std::string_view kFrodo =
    "You can trust us to stick with you through thick and thin\xe2\x80\x93"
    "to the bitter end. And "
    "you can trust us to keep any secret of yours\xe2\x80\x93"
    "closer than you keep it yourself. But "
    "you cannot trust us to let you face trouble alone, and go off without a word. We are your "
    "friends, Frodo.";

struct Compact {
  std::string protected_b64;
  nlohmann::json header;
  std::string encrypted_key, iv, ciphertext, tag;
};

Compact Split(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.emplace_back(text.substr(start, dot - start));
  }
  parts.emplace_back(text.substr(start));
  EXPECT_EQ(parts.size(), 5u);
  parts.resize(5);
  return {parts[0],
          nlohmann::json::parse(base64::DecodeURL(parts[0]).value()),
          base64::DecodeURL(parts[1]).value(),
          base64::DecodeURL(parts[2]).value(),
          base64::DecodeURL(parts[3]).value(),
          base64::DecodeURL(parts[4]).value()};
}

// RFC 7520 5.4: ECDH-ES+A128KW on P-384 with A128GCM. Opening it takes the
// ECDH agreement, the Concat KDF, AES key unwrap and AES-GCM.
TEST(RFC7520Test, KeyAgreementWithKeyWrapOpens) {
  constexpr std::string_view kToken =
      "eyJhbGciOiJFQ0RILUVTK0ExMjhLVyIsImtpZCI6InBlcmVncmluLnRvb2tAdHVja2Jvcm91Z2guZXhhbXBsZSIsIm"
      "VwayI6eyJrdHkiOiJFQyIsImNydiI6IlAtMzg0IiwieCI6InVCbzRrSFB3Nmtiang1bDB4b3dyZF9vWXpCbWF6LUdL"
      "Rlp1NHhBRkZrYllpV2d1dEVLNml1RURzUTZ3TmROZzMiLCJ5Ijoic3AzcDVTR2haVkMyZmFYdW1JLWU5SlUyTW84S3"
      "BvWXJGRHI1eVBOVnRXNFBnRXdaT3lRVEEtSmRhWTh0YjdFMCJ9LCJlbmMiOiJBMTI4R0NNIn0.0DJjBXri_kBcC46I"
      "kU5_Jk9BqaQeHdv2.mH-G2zVqgztUtnW_.tkZuOO9h95OgHJmkkrfLBisku8rGf6nzVxhRM3sVOhXgz5NJ76oID7lp"
      "nAi_cPWJRCjSpAaUZ5dOR3Spy7QuEkmKx8-3RCMhSYMzsXaEwDdXta9Mn5B7cCBoJKB0IgEnj_qfo1hIi-uEkUpOZ8"
      "aLTZGHfpl05jMwbKkTe2yK3mjF6SBAsgicQDVCkcY9BLluzx1RmC3ORXaM0JaHPB93YcdSDGgpgBWMVrNU1ErkjcMq"
      "MoT_wtCex3w03XdLkjXIuEr2hWgeP-nkUZTPU9EoGSPj6fAS-bSz87RCPrxZdj_iVyC6QWcqAu07WNhjzJEPc4jVnt"
      "RJ6K53NgPQ5p99l3Z408OUqj4ioYezbS6vTPlQ.WuGzxmcreYjpHGJoa17EBg";
  auto recipient = jose::ParseJWK(
      R"({"kty":"EC","kid":"peregrin.took@tuckborough.example","use":"enc","crv":"P-384",
      "x":"YU4rRUzdmVqmRtWOs2OpDE_T5fsNIodcG8G5FWPrTPMyxpzsSOGaQLpe2FpxBmu2",
      "y":"A8-yxCHxkfBz3hKZfI1jUYMjUhsEveZ9THuwFjH2sCNdtksRJU7D5-SkgaFL1ETP",
      "d":"iTx2pk7wW-GqJkHcEkFQb2EFyYcO7RugmaW3mRrQVAOUiPommT0IdnYK2xDlZh-j"})");
  ASSERT_TRUE(recipient) << recipient.error().Message();
  Compact c = Split(kToken);
  ASSERT_EQ(c.header["alg"], "ECDH-ES+A128KW");
  auto epk = jose::ParseJWK(c.header["epk"].dump());
  ASSERT_TRUE(epk);
  auto z = jose::detail::ECDH(recipient->Key, epk->Key);
  ASSERT_TRUE(z);
  std::string kek = jose::detail::ConcatKDF(*z, "ECDH-ES+A128KW", "", "", 128);
  auto cek = jose::detail::AESKeyUnwrap(kek, c.encrypted_key);
  ASSERT_TRUE(cek);
  auto plain = jose::detail::GCMOpen(*cek, c.iv, c.protected_b64, c.ciphertext, c.tag);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kFrodo);
}

// RFC 7520 5.9: A128KW, A128GCM and "zip":"DEF".
TEST(RFC7520Test, CompressedContentOpensAndInflates) {
  constexpr std::string_view kToken =
      "eyJhbGciOiJBMTI4S1ciLCJraWQiOiI4MWIyMDk2NS04MzMyLTQzZDktYTQ2OC04MjE2MGFkOTFhYzgiLCJlbmMiO"
      "iJBMTI4R0NNIiwiemlwIjoiREVGIn0.5vUT2WOtQxKWcekM_IzVQwkGgzlFDwPi.p9pUq6XHY0jfEZIl.HbDtOsda"
      "i1oYziSx25KEeTxmwnh8L8jKMFNc1k3zmMI6VB8hry57tDZ61jXyezSPt0fdLVfe6Jf5y5-JaCap_JQBcb5opbmT6"
      "0uWGml8blyiMQmOn9J--XhhlYg0m-BHaqfDO5iTOWxPxFMUedx7WCy8mxgDHj0aBMG6152PsM-w5E_o2B3jDbrYBK"
      "hpYA7qi3AyijnCJ7BP9rr3U8kxExCpG3mK420TjOw.VILuUwuIxaLVmh5X-T7kmA";
  Compact c = Split(kToken);
  ASSERT_EQ(c.header["zip"], "DEF");
  auto cek = jose::detail::AESKeyUnwrap(base64::DecodeURL("GZy6sIZ6wl9NJOKB-jnmVQ").value(),
                                        c.encrypted_key);
  ASSERT_TRUE(cek);
  auto compressed = jose::detail::GCMOpen(*cek, c.iv, c.protected_b64, c.ciphertext, c.tag);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(jose::detail::Inflate(*compressed, jose::kMaxInflatedSize).value_or(""), kFrodo);
}

}  // namespace
