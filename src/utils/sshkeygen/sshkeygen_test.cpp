#include "utils/sshkeygen/sshkeygen.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "keyutil/keyutil.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"

namespace {

TEST(SSHKeygenTest, PairsThatSshKeygenAgreesWith) {
  for (const std::string passphrase : {"", "s3cret"}) {
    auto pair = utils::sshkeygen::GenerateRSAKeyPairWithPassphrase(2048, passphrase);
    ASSERT_TRUE(pair) << pair.error().Message();
    const auto& [pem, pub] = *pair;
    EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem;
    EXPECT_TRUE(pub.starts_with("ssh-rsa "));
    EXPECT_EQ(pub.find_first_of(" \n", 8), std::string::npos) << pub;
    EXPECT_EQ(pem.find("DEK-Info: AES-128-CBC,") != std::string::npos, !passphrase.empty());

    if (!std::filesystem::exists("/usr/bin/ssh-keygen")) continue;
    vdktest::TempDir dir;
    vdktest::WriteFile(dir.Path() / "key", pem);
    std::string derived =
        vdktest::RunTool({"ssh-keygen", "-y", "-P", passphrase, "-f", dir.Path() / "key"});
    EXPECT_EQ(derived, pub + "\n");
  }
  EXPECT_FALSE(utils::sshkeygen::GenerateRSAKeyPair(1));
}

}  // namespace
