#include "signedblock/signedblock.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/recording.h"
#include "testing/run_tool.h"

namespace signedblock {
namespace {

std::string H(std::string_view letters, int version, int end) {
  std::string h(letters);
  h.push_back(static_cast<char>(version));
  h.push_back(static_cast<char>(end));
  return h;
}

TEST(HeaderValid, ChecksInOrder) {
  struct Case {
    std::string header;
    std::string want;  // "" = ok
    int version = 0;
  } cases[] = {
      {H("YBX", 2, 0), "", 2},
      {H("YBX", 1, 0), "", 1},
      {H("YBX", 3, 0), "invalid header: unsupported file version 3"},
      {H("YBX", 0, 0), "invalid header: unsupported file version 0"},
      {H("YBX", 255, 0), "invalid header: unsupported file version 255"},
      {H("YBX", 1, 7), "invalid end of header"},
      {H("ybx", 1, 0), "invalid header: invalid start of header"},
      {H("ABC", 9, 9), "invalid header: invalid start of header"},
      {"YBX\x01", "invalid file header length"},
      {H("YBX", 1, 0) + "x", "invalid file header length"},
      {"", "invalid file header length"},
  };
  for (const auto& c : cases) {
    auto v = HeaderValid(c.header);
    if (c.want.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, c.version);
    } else {
      ASSERT_FALSE(v.has_value()) << c.want;
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
}

std::string Block(std::string_view key_id, uint16_t period, uint32_t counter,
                  std::string_view payload) {
  std::string b = "S2";
  b.push_back(static_cast<char>(key_id.size()));
  b.push_back(static_cast<char>(key_id.size() >> 8));
  b += key_id;
  b.push_back(static_cast<char>(period));
  b.push_back(static_cast<char>(period >> 8));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(counter >> (8 * i)));
  b += payload;
  b += std::string(64, 's');
  return b;
}

TEST(Parse, LayoutFailuresInOrder) {
  std::string k300 = Block(std::string(300, 'k'), 1, 1, "");
  struct Case {
    std::string block;
    std::string want;
  } cases[] = {
      {std::string(65, 'S'), "tarnwick.Parse: short data"},
      {"S2" + std::string(63, '\0'), "tarnwick.Parse: short data"},
      {"S2" + std::string(64, '\0'), "tarnwick.Parse: short read on Signature"},
      {"X2" + Block("", 1, 1, "").substr(2), "tarnwick.Parse: invalid block header"},
      {k300.substr(0, 303), "tarnwick.Parse: short read on KeyID data"},
      {k300.substr(0, 305), "tarnwick.Parse: short read on PeriodIncrement"},
      {k300.substr(0, 307), "tarnwick.Parse: short read on Block Counter"},
      {k300.substr(0, k300.size() - 1), "tarnwick.Parse: short read on Signature"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.block);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Parse, FieldsAreViewsIntoTheBlock) {
  std::string b = Block("gw-7", 0x0102, 0x0A0B0C0D, "payload");
  auto p = Parse(b);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->KeyID, "gw-7");
  EXPECT_EQ(p->PeriodIncrement, 0x0102);
  EXPECT_EQ(p->Counter, 0x0A0B0C0Du);
  EXPECT_EQ(p->Data, "payload");
  EXPECT_EQ(p->Signature, std::string(64, 's'));
  EXPECT_EQ(p->raw.data(), b.data());
  EXPECT_EQ(p->Data.data(), b.data() + 14);

  // Smallest block: empty key id and payload; period and counter 0 parse.
  auto empty = Parse(Block("", 0, 0, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Data.empty());
  EXPECT_EQ(empty->Counter, 0u);
}

TEST(Verify, EveryFlippedBitBreaksTheSignature) {
  vdktest::RecordingSigner signer;
  signer.AddKeyID("gw", 2);
  const std::string good = signer.Sign("gw", 2, 9, "frames");
  const std::string key = signer.PublicKey("gw", 2);
  auto p = Parse(good);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Verify(key).has_value());
  auto other = p->Verify(signer.PublicKey("gw", 1));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(errors::Is(other.error(), ErrInvalidSignature()));
  EXPECT_EQ(other.error().Message(), "tarnwick: invalid signature");
  EXPECT_FALSE(p->Verify(key.substr(0, 31)).has_value());

  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      auto q = Parse(bad);
      if (!q) continue;  // the layout no longer holds
      auto st = q->Verify(key);
      ASSERT_FALSE(st.has_value()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(st.error().Message(), "tarnwick: invalid signature");
    }
  }
}

// A block signed by an independent implementation (python3-cryptography).
TEST(Verify, AcceptsABlockSignedByAnotherImplementation) {
  const std::string script = R"(
import sys, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
k = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
body = b"S2" + struct.pack("<H", 5) + b"gw-py" + struct.pack("<HI", 3, 42) + b"hello"
pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
sys.stdout.write((pub + body + k.sign(body)).hex())
)";
  std::string hex = vdktest::RunTool({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(hex.size(), 2u * (32 + 15 + 5 + 64));
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const std::string key = raw.substr(0, 32);
  const std::string block = raw.substr(32);
  auto p = Parse(block);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->KeyID, "gw-py");
  EXPECT_EQ(p->PeriodIncrement, 3);
  EXPECT_EQ(p->Counter, 42u);
  EXPECT_EQ(p->Data, "hello");
  EXPECT_TRUE(p->Verify(key).has_value());
}

}  // namespace
}  // namespace signedblock
