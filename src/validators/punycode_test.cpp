#include "validators/punycode.h"

#include <gtest/gtest.h>

namespace validators {
namespace {

TEST(ToASCII, EncodesOnlyLabelsWithNonASCIICharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"example.com.", "example.com."},
      {"bücher.example", "xn--bcher-kva.example"},
      // Basic code points keep their case: nothing is mapped.
      {"München", "xn--Mnchen-3ya"},
      {"a..ü.", "a..xn--tda."},
      // RFC 3492 section 7.1 samples (A: Arabic, B: simplified Chinese).
      {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
       "\u064A\u061F",
       "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"\u00FC\x80", "xn--tda6761k"},  // a stray byte reads as U+FFFD
  };
  for (const Case& c : cases) {
    auto r = ToASCII(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

}  // namespace
}  // namespace validators
