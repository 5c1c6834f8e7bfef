/*
 * Checks the version parser, its error texts and the ordering, with every version made by
 * ParseVersion. Accepted text must come back unchanged from String, refused text must give the
 * exact message, and a ranked chain is compared link by link.
 */
#include "releases/semver.h"

#include <gtest/gtest.h>

namespace releases {
namespace {

TEST(ParseVersionTest, ReadsStrictTextAndWritesItBack) {
  // The samples hold the edge cases: the largest 64-bit number, "-" inside identifiers, and "0A",
  // which starts with a zero but is not numeric.
  for (std::string_view text : {"0.0.0", "1.2.3", "1.10.0-rc.1", "1.2.3+build.7",
                                "1.0.0-alpha-1.0.x-y+20130313144700.sha-5114f85",
                                "18446744073709551615.0.0", "1.0.0-0A.is.legal"}) {
    auto v = ParseVersion(text);
    ASSERT_TRUE(v) << text << ": " << v.error().Message();
    EXPECT_EQ(v->String(), text);
  }
  auto v = ParseVersion("1.10.0-rc.1+b.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Minor, 10u);
  ASSERT_EQ(v->Pre.size(), 2u);
  EXPECT_EQ(v->Pre[0].VersionStr, "rc");
  EXPECT_TRUE(v->Pre[1].IsNum);
  // The "2" of the build part stays text, while the "1" of the pre-release part became a number.
  EXPECT_EQ(v->Build, (std::vector<std::string>{"b", "2"}));
}

TEST(ParseVersionTest, RefusesLooseText) {
  // The reasons depend on the order of the checks: the text is cut at "+" and "-", then the parts
  // are counted, and only then is a number read.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"v1.2.3", "invalid character in major number"},
      {"1.2", "expected major.minor.patch"},
      {"1.2.3.4", "expected major.minor.patch"},
      {"", "expected major.minor.patch"},
      {"01.2.3", "leading zero in major number"},
      {"1.02.3", "leading zero in minor number"},
      {"1.2.-3", "empty patch number"},
      {"1.2.3-01", "leading zero in numeric pre-release identifier"},
      {"1.2.3-", "empty pre-release identifier"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-a_b", "invalid character in pre-release identifier"},
      {"1.2.3+", "empty build identifier"},
      {"1.2.3+a+b", "invalid character in build identifier"},
      {" 1.2.3", "invalid character in major number"},
      {"1.2.3 ", "invalid character in patch number"},
      {"18446744073709551616.0.0", "major number out of range"},
  };
  for (const auto& [text, reason] : cases) {
    auto v = ParseVersion(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(),
              "invalid semantic version \"" + std::string(text) + "\": " + std::string(reason));
  }
}

TEST(VersionTest, ComparesByPrecedenceIgnoringBuild) {
  // Each ranks below the next (the precedence chain of the standard).
  const std::string_view chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                    "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                    "1.0.0-rc.1",  "1.0.0",         "1.2.0",
                                    "1.10.0-rc.1", "1.10.0",        "2.0.0"};
  // Steps such as beta.2 to beta.11 and 1.2.0 to 1.10.0-rc.1 would fail if numbers were compared
  // as text.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = ParseVersion(chain[i]);
    auto b = ParseVersion(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*b, *a);
  }
  auto plain = ParseVersion("1.2.3");
  auto built = ParseVersion("1.2.3+build.7");
  ASSERT_TRUE(plain && built);
  // Equality goes through Compare, so it holds although the Build lists differ.
  EXPECT_EQ(*plain, *built);
  EXPECT_EQ(plain->Compare(*built), 0);
}

}  // namespace
}  // namespace releases
