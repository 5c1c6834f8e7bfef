#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>

#include "ctx/ctx.h"
#include "ossl/ossl.h"
#include "process/process.h"
#include "slog/capture.h"

namespace {

using crypto::detail::CheapAEAD;

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : b) {
    out += kHex[static_cast<uint8_t>(c) >> 4];
    out += kHex[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Seals with the RFC 7518 5.2.3 construction as python3-cryptography
// computes it, independently of our code: MAC_KEY = key[:16],
// ENC_KEY = key[16:], tag = HMAC-SHA-256(IV || C || AL)[:16], AL = 0.
std::string PythonSeal(std::string_view key, std::string_view iv, std::string_view plain) {
  static constexpr char kScript[] = R"(
import sys, hmac, hashlib
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, iv, plain = (bytes.fromhex(a) for a in sys.argv[1:4])
p = padding.PKCS7(128).padder()
data = p.update(plain) + p.finalize()
e = Cipher(algorithms.AES(key[16:]), modes.CBC(iv)).encryptor()
c = e.update(data) + e.finalize()
tag = hmac.new(key[:16], iv + c + (0).to_bytes(8, 'big'), hashlib.sha256).digest()[:16]
print((iv + c + tag).hex())
)";
  process::Command cmd;
  cmd.name = "/usr/bin/python3";
  cmd.args = {"-c", kScript, Hex(key), Hex(iv), Hex(plain)};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto out = process::Run(c, cmd);
  cancel();
  if (!out) {
    ADD_FAILURE() << "python3: " << out.error().Message();
    return "";
  }
  return Unhex(out->out);
}

class SessionKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slog::SetDefault(slog::Logger(capture_));
    auto key = crypto::GenerateRSAKeyPair(2048);
    ASSERT_TRUE(key) << key.error().Message();
    device_ = *key;
  }
  void TearDown() override { slog::SetDefault(slog::Logger()); }

  std::string Wrap(std::string_view session_key) {
    return ossl::RSAOAEP256Encrypt(device_.get(), session_key).value();
  }

  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  keyutil::Key device_;
};

TEST_F(SessionKeyTest, OpensAValueSealedByAnIndependentImplementation) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  std::string s = ossl::RandomBytes(32).value();
  std::string iv = ossl::RandomBytes(16).value();
  std::string swapped = s.substr(16) + s.substr(0, 16);
  for (std::string value :
       {std::string("p@ssw0rd"), std::string(), std::string(16, 'x'), std::string(1000, '\0')}) {
    std::string sealed = PythonSeal(swapped, iv, value);
    ASSERT_FALSE(sealed.empty());
    auto opened = crypto::DecryptWithSessionKey(device_, Wrap(s), sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, value);
  }
  // Under S itself, without the swap, the tag does not match.
  auto wrong = crypto::DecryptWithSessionKey(device_, Wrap(s), PythonSeal(s, iv, "value"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().Message(),
      "crypto.DecryptWithSessionKey: failed to unseal secret value: crypto.(cheapAEAD).Unseal: "
      "failed to unseal data: cbc-hmac: message authentication failed");
  EXPECT_FALSE(capture_->Records().empty());
}

TEST_F(SessionKeyTest, SessionKeyOfWrongLengthIsRefusedWithoutLogging) {
  for (size_t n : {16u, 48u}) {
    auto r =
        crypto::DecryptWithSessionKey(device_, Wrap(std::string(n, 'k')), std::string(64, '\0'));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().Message(),
        "crypto.DecryptWithSessionKey: invalid session key length: expected 32 bytes, received " +
            std::to_string(n));
  }
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(SessionKeyTest, WrappedKeyThatDoesNotOpenIsLoggedAndReturned) {
  keyutil::Key other = crypto::GenerateRSAKeyPair(2048).value();
  std::string wrapped = ossl::RSAOAEP256Encrypt(other.get(), std::string(32, 'k')).value();
  auto r = crypto::DecryptWithSessionKey(device_, wrapped, std::string(64, '\0'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "crypto.DecryptWithSessionKey: failed to decrypt session key with RSA: "))
      << r.error().Message();
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::kError);
  EXPECT_EQ(records[0].message, "failed to decrypt session key with RSA");
  ASSERT_NE(records[0].Find("op"), nullptr);
  ASSERT_NE(records[0].Find("error"), nullptr);
}

TEST_F(SessionKeyTest, AnyFlippedBitFailsTheUnsealAndReturnsNoPlaintext) {
  std::string s = ossl::RandomBytes(32).value();
  auto aead = CheapAEAD::New(crypto::detail::SwapKeyHalves(s)).value();
  std::string sealed = aead.Seal(std::string(16, 'i'), "the secret value!").value();
  ASSERT_EQ(sealed.size(), 16u + 32u + 16u);
  ASSERT_EQ(crypto::DecryptWithSessionKey(device_, Wrap(s), sealed).value_or(""),
            "the secret value!");
  std::string wrapped = Wrap(s);
  for (size_t bit = 0; bit < sealed.size() * 8; bit += 7) {
    std::string bad = sealed;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    auto r = crypto::DecryptWithSessionKey(device_, wrapped, bad);
    ASSERT_FALSE(r) << bit;
    EXPECT_TRUE(r.error().Message().starts_with(
        "crypto.DecryptWithSessionKey: failed to unseal secret value: "));
  }
  EXPECT_EQ(capture_->Records().back().message, "failed to unseal secret value");
}

TEST(CheapAEADTest, SizeBoundaryAndPadding) {
  auto aead = CheapAEAD::New(std::string(32, 'k')).value();
  auto short_data = aead.Unseal(std::string(47, '\0'));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().Message(),
            "crypto.(cheapAEAD).Unseal: invalid data size. expected data to be at least 48 bytes, "
            "received 47 bytes");
  std::string sealed = aead.Seal(std::string(16, 'n'), std::string(15, 'v')).value();
  ASSERT_EQ(sealed.size(), 48u);
  EXPECT_EQ(aead.Unseal(sealed).value_or(""), std::string(15, 'v'));
  EXPECT_FALSE(CheapAEAD::New(std::string(31, 'k')));
}

TEST(SwapKeyHalvesTest, OddAndEvenLengths) {
  EXPECT_EQ(crypto::detail::SwapKeyHalves("abcd"), "cdab");
  EXPECT_EQ(crypto::detail::SwapKeyHalves("abcde"), "cdeab");
  EXPECT_EQ(crypto::detail::SwapKeyHalves(""), "");
}

TEST(GenerateRSAKeyPairTest, MakesKeysOfTheAskedSizeOrSaysWhy) {
  auto key = crypto::GenerateRSAKeyPair(2048);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Type(), keyutil::KeyType::kRSA);
  EXPECT_TRUE(key->IsPrivate());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  for (int bits : {0, 8}) {
    auto bad = crypto::GenerateRSAKeyPair(bits);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with(
        "crypto.GenerateRSAKeyPair: failed to generate RSA key pair: "))
        << bad.error().Message();
  }
}

}  // namespace
