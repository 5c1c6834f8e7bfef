#include "version/version.h"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(VersionTest, StampedTextsAreTrimmed) {
  EXPECT_EQ(CleanVersion("1.118.1\n"), "1.118.1");
  EXPECT_EQ(CleanVersion("  1.2.3 "), "1.2.3");
}

TEST(VersionTest, AnyProfileButReleaseIsMarkedDebug) {
  struct {
    const char* stamped;
    const char* want;
  } cases[] = {
      {"release", "release"}, {"debug", "DEBUG-debug"}, {" tilt ", "DEBUG-tilt"},
      {"", ""},               {"release\n", "DEBUG-release"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanProfile(c.stamped), c.want) << c.stamped;
}

TEST(VersionTest, TextJoinsVersionAndProfile) {
  EXPECT_EQ(Text(), Version() + (BuildProfile().empty() ? "" : " " + BuildProfile()));
  EXPECT_EQ(Version().find_first_of(" \n"), std::string::npos);
}

}  // namespace
}  // namespace version
