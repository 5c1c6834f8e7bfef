/*
 * Checks the parser on literal text and the loader on files written to a temporary home directory.
 * Each loader test begins with a CleanAWSEnv, so that variables of the machine running the tests
 * cannot change the result. Nested scopes then set single variables for a few checks.
 */
#include "internal/awssts/awsconfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace internal::awssts {
namespace {

using vdktest::ScopedEnv;

// Clears the variables the loader reads, with HOME in a temp directory.
struct CleanAWSEnv {
  // Declared before vars, so it is set up first and torn down last.
  vdktest::TempHome home;
  ScopedEnv vars[7] = {
      {"AWS_PROFILE", std::nullopt},
      {"AWS_REGION", std::nullopt},
      {"AWS_DEFAULT_REGION", std::nullopt},
      {"AWS_CONFIG_FILE", std::nullopt},
      {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
      {"AWS_USE_FIPS_ENDPOINT", std::nullopt},
      {"AWS_USE_DUALSTACK_ENDPOINT", std::nullopt},
  };
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((home.Path() / rel).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the loader sees
    // the whole text.
    std::ofstream(home.Path() / rel) << text;
  }
};

// One text covers the special cases: a comment after a blank is cut, while "AKID#kept" has no
// blank before its "#" and stays whole. The "\r" after "[profile dev]" is dropped, and the
// unindented region line ends the nesting under "s3 =".
TEST(AWSConfig, ParsesSharedFileSections) {
  auto got = detail::ParseSharedFile(
      "# comment\n[default]\nregion = eu-west-1 ; inline\n[profile dev]\r\n"
      "aws_access_key_id=AKID#kept\ns3 =\n  max_concurrent_requests = 10\nregion=us-west-2\n"
      "[sso-session corp]\nsso_region = x\n",
      "cfg", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("default").at("region"), "eu-west-1");
  EXPECT_EQ(got->at("dev").at("aws_access_key_id"), "AKID#kept");
  EXPECT_EQ(got->at("dev").at("region"), "us-west-2");
  EXPECT_FALSE(got->at("dev").contains("max_concurrent_requests"));
  // No map for sso-session sections was passed, so the section must show up under neither form of
  // its name.
  EXPECT_FALSE(got->contains("sso-session corp"));
  EXPECT_FALSE(got->contains("corp"));

  const std::pair<std::string, std::string> bad[] = {
      {"[default\n", "parsing cfg line 1: unterminated section"},
      {"[default]\nnot a pair\n", "parsing cfg line 2: expected key = value"},
      {"[]\n", "parsing cfg line 1: empty section name"},
  };
  for (const auto& [text, want] : bad) {
    auto r = detail::ParseSharedFile(text, "cfg", false);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// Walks down the order of precedence with one pair of files, changing only the arguments and the
// environment.
TEST(AWSConfig, ProfileAndRegionPrecedence) {
  CleanAWSEnv env;
  env.Write(".aws/config",
            "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n"
            "use_fips_endpoint = true\n");
  env.Write(".aws/credentials", "[dev]\nregion = us-west-1\n[keysonly]\naws_access_key_id=x\n");
  auto cfg = LoadAWSConfig("", "aws-global");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Profile, "default");
  EXPECT_EQ(cfg->Region, "eu-west-1");
  EXPECT_FALSE(cfg->UseFIPSEndpoint.has_value());

  cfg = LoadAWSConfig("dev", "aws-global");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Region, "us-west-1");  // the credentials file wins
  // The credentials file also has a dev section but no such key, so the config file's value must
  // survive the merge.
  EXPECT_EQ(cfg->UseFIPSEndpoint, std::optional<bool>(true));

  {
    // The profile exists only in the credentials file, which is enough for a named one.
    ScopedEnv p("AWS_PROFILE", "keysonly");
    ScopedEnv r("AWS_DEFAULT_REGION", "ca-central-1");
    ScopedEnv f("AWS_USE_FIPS_ENDPOINT", "FALSE");
    cfg = LoadAWSConfig("", "aws-global");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Profile, "keysonly");
    EXPECT_EQ(cfg->Region, "ca-central-1");
    EXPECT_EQ(cfg->UseFIPSEndpoint, std::optional<bool>(false));
    // AWS_DEFAULT_REGION is still ca-central-1 here, so this shows that AWS_REGION comes first.
    ScopedEnv r2("AWS_REGION", "sa-east-1");
    EXPECT_EQ(LoadAWSConfig("", "aws-global")->Region, "sa-east-1");
  }
  {
    // Points at a file that does not exist. Neither file then has a default section, and since
    // nobody named the profile, loading succeeds with the caller's region.
    ScopedEnv moved("AWS_CONFIG_FILE", (env.home.Path() / "none").string());
    EXPECT_EQ(LoadAWSConfig("", "aws-global")->Region, "aws-global");
  }
}

TEST(AWSConfig, LoadingFailures) {
  CleanAWSEnv env;
  env.Write(".aws/config", "[default]\nuse_dualstack_endpoint = yes\n");
  // The missing profile is reported, not the bad switch value, which belongs to another profile.
  auto r = LoadAWSConfig("missing", "aws-global");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to get shared config profile, missing");
  {
    ScopedEnv p("AWS_PROFILE", "gone");
    r = LoadAWSConfig("", "aws-global");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to get shared config profile, gone");
  }
  // With no profile named, default is loaded and its "yes" is reached.
  r = LoadAWSConfig("", "aws-global");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "invalid value for profile setting use_dualstack_endpoint, \"yes\", need true or false");
}

}  // namespace
}  // namespace internal::awssts
