#include "ssh/wire.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

std::string Hex(ByteView b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

BnPtr BnFromHex(const char* hex) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex);
  return BnPtr(bn);
}

TEST(Wire, MpintEncodingMatchesTheRfcExamples) {
  struct Case {
    const char* value;
    const char* wire;
  } cases[] = {
      {"0", "00000000"},
      {"9a378f9b2e332a7", "0000000809a378f9b2e332a7"},
      {"80", "000000020080"},
      {"-1234", "00000002edcc"},
      {"-deadbeef", "00000005ff21524111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Writer().Mpint(BnFromHex(c.value).get()).Data()), c.wire) << c.value;
  }
}

TEST(Wire, ReaderTakesBackWhatWriterWrote) {
  Writer w(kMsgKexInit);
  w.Bool(true).Uint32(0xdeadbeef).Uint64(0x0102030405060708).String("hello");
  w.NameList({"a", "b-c@d"}).NameList({}).MpintBytes(Bytes{0x00, 0x80, 0x01});
  Reader r(w.Data());
  EXPECT_EQ(*r.Byte(), kMsgKexInit);
  EXPECT_TRUE(*r.Bool());
  EXPECT_EQ(*r.Uint32(), 0xdeadbeefu);
  EXPECT_EQ(*r.Uint64(), 0x0102030405060708u);
  EXPECT_EQ(*r.Text(), "hello");
  EXPECT_EQ(*r.NameList(), (std::vector<std::string>{"a", "b-c@d"}));
  EXPECT_TRUE(r.NameList()->empty());
  EXPECT_EQ(Hex(*r.MpintMagnitude()), "8001");
  EXPECT_TRUE(r.Finish("message"));
}

TEST(Wire, EveryTruncationOfAMessageFailsCleanly) {
  Bytes msg = Writer().String("name").NameList({"x", "y"}).Uint64(7).MpintBytes(Bytes{5}).Data();
  for (size_t n = 0; n < msg.size(); ++n) {
    Reader r(ByteView(msg).first(n));
    bool ok = r.Text() && r.NameList() && r.Uint64() && r.MpintMagnitude();
    EXPECT_FALSE(ok) << "prefix of " << n << " bytes parsed";
  }
}

TEST(Wire, MalformedFieldsAreRefused) {
  struct Case {
    const char* name;
    Bytes data;
    std::function<bool(Reader&)> parse;
  } cases[] = {
      {"length beyond data", {0, 0, 0, 9, 'a'}, [](Reader& r) { return bool(r.String()); }},
      {"length over the cap", {0x7f, 0xff, 0xff, 0xff}, [](Reader& r) { return bool(r.String()); }},
      {"negative mpint", {0, 0, 0, 1, 0x80}, [](Reader& r) { return bool(r.Mpint()); }},
      {"mpint leading zero", {0, 0, 0, 2, 0, 1}, [](Reader& r) { return bool(r.Mpint()); }},
      {"mpint too large",
       {0, 0, 0, 3, 1, 2, 3},
       [](Reader& r) { return bool(r.MpintMagnitude(2)); }},
      {"empty name", {0, 0, 0, 3, 'a', ',', ','}, [](Reader& r) { return bool(r.NameList()); }},
      {"trailing comma", {0, 0, 0, 2, 'a', ','}, [](Reader& r) { return bool(r.NameList()); }},
  };
  for (auto& c : cases) {
    Reader r(c.data);
    EXPECT_FALSE(c.parse(r)) << c.name;
  }
  Bytes two{1, 2};
  Reader leftover(two);
  ASSERT_TRUE(leftover.Byte());
  auto fin = leftover.Finish("packet");
  ASSERT_FALSE(fin);
  EXPECT_TRUE(errors::Is(fin.error(), ErrMalformed()));
}

}  // namespace
}  // namespace ssh
