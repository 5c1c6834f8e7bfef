#include "internal/feature/feature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace internal::feature {
namespace {

ctx::Context FromEnv(std::vector<const char*> env) {
  env.push_back(nullptr);
  return SetFeaturesFromEnv(ctx::Background(), env.data());
}

TEST(FeatureTest, MatchesPrefixInAnyCaseAndNormalisesOnlyTheAskedName) {
  ctx::Context c = FromEnv({"VDK_FEATURE_New-Flow=true", "vdk_feature_NEW_PATH=1"});
  // Stored as new-flow: the hyphen is kept, so a normalised ask misses it.
  for (const char* ask : {"new-flow", "New_Flow", "new_flow"})
    EXPECT_FALSE(IsEnabled(ask, c)) << ask;
  for (const char* ask : {"new-path", "New_Path", "NEW-PATH"})
    EXPECT_TRUE(IsEnabled(ask, c)) << ask;
}

TEST(FeatureTest, OnlyTruthValuesTurnAFlagOn) {
  const std::pair<const char*, bool> cases[] = {
      {"VDK_FEATURE_X=1", true},      {"VDK_FEATURE_X=TRUE", true}, {"VDK_FEATURE_X=t", true},
      {"VDK_FEATURE_X=yes", false},   {"VDK_FEATURE_X=on", false},  {"VDK_FEATURE_X=", false},
      {"VDK_FEATURE_X=0", false},     {"VDK_FEATURE_X=a=1", false}, {"VDK_FEATURE_X", false},
      {"NOT_VDK_FEATURE_X=1", false}, {"VDK_FEATUREX=1", false},
  };
  for (const auto& [entry, want] : cases)
    EXPECT_EQ(IsEnabled("x", FromEnv({entry})), want) << entry;
}

TEST(FeatureTest, LaterEntriesAndChildrenHideEarlierValues) {
  EXPECT_FALSE(IsEnabled("x", FromEnv({"VDK_FEATURE_X=1", "vdk_feature_x=0"})));
  EXPECT_TRUE(IsEnabled("x", FromEnv({"VDK_FEATURE_X=0", "vdk_feature_x=1"})));
  // An entry whose value holds "=" is skipped, so the earlier value stands.
  EXPECT_TRUE(IsEnabled("x", FromEnv({"VDK_FEATURE_X=1", "VDK_FEATURE_X=0=0"})));

  ctx::Context parent = FromEnv({"VDK_FEATURE_A=1", "VDK_FEATURE_B=1"});
  std::vector<const char*> env = {"VDK_FEATURE_B=false", nullptr};
  ctx::Context child = SetFeaturesFromEnv(parent, env.data());
  EXPECT_TRUE(IsEnabled("a", child));
  EXPECT_FALSE(IsEnabled("b", child));
  EXPECT_TRUE(IsEnabled("b", parent));
  // The empty flag name is a name like any other.
  EXPECT_TRUE(IsEnabled("", FromEnv({"VDK_FEATURE_=1"})));
}

TEST(FeatureTest, ReadsTheProcessEnvironmentByDefault) {
  vdktest::ScopedEnv on("VDK_FEATURE_Test_Flag", "True");
  ctx::Context c = SetFeaturesFromEnv(ctx::Background());
  EXPECT_TRUE(IsEnabled("test-flag", c));
  EXPECT_FALSE(IsEnabled("test-flag", ctx::Background()));
}

TEST(FeatureTest, NormalizeNameLowersAndUnhyphenates) {
  EXPECT_EQ(NormalizeName("New-Flow-2"), "new_flow_2");
  EXPECT_EQ(NormalizeName(""), "");
}

}  // namespace
}  // namespace internal::feature
