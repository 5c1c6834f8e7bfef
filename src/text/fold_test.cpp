#include "text/fold.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(FoldTest, ToLowerMapsEveryScriptAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLower("Team@ACME@HTTPS://X.Example"), "team@acme@https://x.example");
  EXPECT_EQ(ToLower("ÄÖÜ ΣΑΣ"), "äöü σασ");
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(FoldTest, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] =
      {
          {"acme", "ACME", true},  {"Straße", "STRAßE", true},
          {"k", "\u212a", true},  // Kelvin sign folds to k
          {"σ", "Σ", true},        {"acme", "acm", false},
          {"acme", "acmf", false}, {"", "", true},
          {"\xff", "\xfe", true},  // both are the replacement character
      };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace text
