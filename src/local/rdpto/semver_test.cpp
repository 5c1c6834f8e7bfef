#include "local/rdpto/semver.h"

#include <gtest/gtest.h>

namespace local::rdpto {
namespace {

TEST(SemverTest, ValidAndInvalidTexts) {
  for (const char* v : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-rc.1", "v1.2.3-0a.x-y",
                        "v1.2.3+build.007", "v1.2.3-rc+b"}) {
    EXPECT_TRUE(IsValidSemver(v)) << v;
  }
  for (const char* v : {"", "v", "1.2.3", "v(null)", "v01.2.3", "v1.02", "v1.2.03", "v1.2.3-01",
                        "v1.2.3-", "v1.2.3-a..b", "v1.2.3+", "v1.2-rc", "v1+b", "v1.2.3.4",
                        "v2.10.0\n", "v 2.10.0", "v1.2.3-é", "v-1.0.0"}) {
    EXPECT_FALSE(IsValidSemver(v)) << v;
  }
}

TEST(SemverTest, PrecedenceFollowsTheRules) {
  struct Case {
    const char* v;
    const char* w;
    int want;
  };
  const Case cases[] = {
      {"v2.9.1", "v2.10.0", -1},  // numbers, not text
      {"v2.10", "v2.10.0", 0},    // short forms are filled with zeros
      {"v2", "v2.0.0", 0},
      {"v2.10.1", "v2.10", 1},
      {"v2.3.0", "v2.4.0", -1},
      {"v3.0.0", "v2.99.99", 1},
      {"v1.0.0-rc.1", "v1.0.0", -1},  // a pre-release ranks below its release
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},      // numeric identifiers as numbers
      {"v1.0.0-rc.1", "v1.0.0-RC.1", 1},            // ASCII order
      {"v1.0.0+a", "v1.0.0+b", 0},                  // build metadata ignored
      {"v1.0.0-rc+a", "v1.0.0-rc", 0},
      {"v18446744073709551615.0.0", "v18446744073709551614.9.9", 1},
      {"v(null)", "v0.0.0", -1},  // invalid ranks below every valid version
      {"v2.10.0", "v", 1},
      {"v(null)", "vgarbage", 0},  // and equal to any other invalid text
      {"v2.10.0\n", "v2.10.0", -1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CompareSemver(tc.v, tc.w), tc.want) << tc.v << " vs " << tc.w;
    EXPECT_EQ(CompareSemver(tc.w, tc.v), -tc.want) << tc.w << " vs " << tc.v;
  }
}

}  // namespace
}  // namespace local::rdpto
