#include "internal/awssts/credentials.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace internal::awssts {
namespace {

using vdktest::ScopedEnv;

// The chain with only the given environment keys and shared files, the
// instance metadata service off.
class ChainTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_.Path() / name;
    std::ofstream(path) << text;
    return path.string();
  }

  errors::Result<Credentials> Retrieve(std::string_view profile, std::string& source) {
    auto cfg = LoadAWSConfig(profile, "aws-global");
    if (!cfg) return errors::Fail(cfg.error());
    auto chain = NewCredentialChain(*cfg);
    EXPECT_FALSE(fromIMDS(*chain));  // nothing reported before a retrieval
    auto creds = chain->Retrieve(ctx::Background());
    const auto sources = chain->Sources();
    source = sources.empty() ? "" : sources.front();
    return creds;
  }

  vdktest::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.Path().string()};
  ScopedEnv vars_[13] = {
      {"AWS_PROFILE", std::nullopt},
      {"AWS_ACCESS_KEY_ID", std::nullopt},
      {"AWS_ACCESS_KEY", std::nullopt},
      {"AWS_SECRET_ACCESS_KEY", std::nullopt},
      {"AWS_SECRET_KEY", std::nullopt},
      {"AWS_SESSION_TOKEN", std::nullopt},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", std::nullopt},
      {"AWS_ROLE_ARN", std::nullopt},
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt},
      {"AWS_CONFIG_FILE", std::nullopt},
      {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
};

TEST_F(ChainTest, SourcesAreTriedInTheCommandLineToolsOrder) {
  ScopedEnv cfg("AWS_CONFIG_FILE",
                Write("config",
                      "[profile both]\naws_access_key_id = AKIACONFIGFILE000001\n"
                      "aws_secret_access_key = c\ncredential_process = /bin/false\n"
                      "[profile cfgonly]\naws_access_key_id = AKIACONFIGFILE000002\n"
                      "aws_secret_access_key = c\n"));
  ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE",
                  Write("credentials",
                        "[both]\naws_access_key_id = AKIACREDSFILE0000001\n"
                        "aws_secret_access_key = s\naws_session_token = t\n"));
  std::string source;
  // The credentials file's keys come before the process, which comes before
  // the config file's keys.
  auto got = Retrieve("both", source);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Keys.AccessKeyID, "AKIACREDSFILE0000001");
  EXPECT_EQ(got->Keys.SessionToken, "t");
  EXPECT_EQ(source, kSourceSharedConfig);
  got = Retrieve("cfgonly", source);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Keys.AccessKeyID, "AKIACONFIGFILE000002");

  // The environment's keys come first of all.
  ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT00001");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "e");
  got = Retrieve("both", source);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Keys.AccessKeyID, "AKIAENVIRONMENT00001");
  EXPECT_EQ(source, kSourceEnvironment);
}

TEST_F(ChainTest, UnsafeContainerAddressesAreRefusedBeforeAnyRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com/creds",
       "AWS_CONTAINER_CREDENTIALS_FULL_URI host \"example.com\" must be loopback or use https"},
      {"http://10.0.0.1/creds",
       "AWS_CONTAINER_CREDENTIALS_FULL_URI host \"10.0.0.1\" must be loopback or use https"},
      {"ftp://127.0.0.1/creds", "AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL"},
  };
  for (const auto& [uri, want] : cases) {
    ScopedEnv full("AWS_CONTAINER_CREDENTIALS_FULL_URI", uri);
    std::string source;
    auto got = Retrieve("", source);
    ASSERT_FALSE(got) << uri;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace internal::awssts
