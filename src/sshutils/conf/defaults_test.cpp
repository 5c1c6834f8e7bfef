#include "sshutils/conf/defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshutils/conf/expand.h"
#include "sshutils/conf/parser.h"
#include "testing/testing.h"

namespace sshutils::conf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Block n of the parsed text (0: the global block).
Host Block(const std::string& text, size_t n = 0) {
  auto cfg = ParseStringWithSourceFilename(text, "cfg", false);
  EXPECT_TRUE(cfg && cfg->size() > n) << text;
  return cfg && cfg->size() > n ? *(*cfg)[n] : Host{};
}

TEST(PopulateDefaultsTest, FillsOnlyGaps) {
  Host set = Block("Port 2222\nIdentityFile ~/.ssh/work\nUser alice\nCompression no\n");
  PopulateDefaults(set);
  EXPECT_EQ(set.Port, 2222);
  EXPECT_EQ(set.User, "alice");
  EXPECT_EQ(set.Compression, false);
  EXPECT_THAT(*set.IdentityFile, ElementsAre("~/.ssh/work"));

  Host empty;
  PopulateDefaults(empty);
  EXPECT_EQ(empty.Port, 22);
  EXPECT_EQ(empty.User, ExpandCtx{}.GetLocalUser());
  EXPECT_FALSE(empty.User->empty());
  EXPECT_EQ(empty.CanonicalizeMaxDots, 1);
  EXPECT_EQ(empty.StrictHostKeyChecking, YesNoAskAlwaysEtc::Ask);
  EXPECT_EQ(empty.ControlPersist->String(), "no");
  EXPECT_EQ(empty.ForwardX11Timeout->String(), "20m");
  EXPECT_EQ(empty.ForwardX11Timeout->Seconds(), 1200);
  EXPECT_EQ(empty.RekeyLimit->Bytes(), 0u);
  EXPECT_EQ(empty.RekeyLimit->Seconds(), 0);
  EXPECT_THAT(*empty.CanonicalDomains, IsEmpty());
  EXPECT_THAT(*empty.IdentityFile, ElementsAre("~/.ssh/id_dsa", "~/.ssh/id_ecdsa",
                                               "~/.ssh/id_ed25519", "~/.ssh/id_rsa"));
  EXPECT_THAT(*empty.UserKnownHostsFile, ElementsAre("~/.ssh/known_hosts", "~/.ssh/known_hosts2"));
  EXPECT_EQ(empty.HostKeyAlgorithms->size(), 14u);
  EXPECT_FALSE(empty.HostName);
  EXPECT_FALSE(empty.ProxyCommand);
  EXPECT_FALSE(empty.SendEnv);
  EXPECT_FALSE(empty.Host);
}

TEST(PopulateDefaultsTest, PresentButEmptyFileLists) {
  // IdentityFile gathers, the known-hosts lists follow the first value.
  Host h;
  h.IdentityFile.emplace();
  h.UserKnownHostsFile.emplace();
  h.GlobalKnownHostsFile.emplace();
  PopulateDefaults(h);
  EXPECT_EQ(h.IdentityFile->size(), 4u);
  EXPECT_THAT(*h.UserKnownHostsFile, IsEmpty());
  EXPECT_THAT(*h.GlobalKnownHostsFile, IsEmpty());
}

TEST(PopulateDefaultsTest, Sha1AlgorithmsFollowTheEnvironmentAtEachCall) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    vdktest::ScopedEnv env(kAllowInsecureSHA1Env,
                           value ? std::optional<std::string>(value) : std::nullopt);
    Host h;
    PopulateDefaults(h);
    EXPECT_EQ(h.KexAlgorithms->size(), 5u);
    EXPECT_THAT(*h.MACs, ElementsAre("hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"));
  }
  vdktest::ScopedEnv env(kAllowInsecureSHA1Env, "0");
  Host h;
  PopulateDefaults(h);
  EXPECT_EQ(h.KexAlgorithms->size(), 6u);
  EXPECT_EQ(h.KexAlgorithms->back(), "diffie-hellman-group14-sha1");
  EXPECT_EQ(h.MACs->back(), "hmac-sha1");
}

TEST(UpdateConfigTest, ListsGatherWithoutRepeats) {
  Host h = Block("SendEnv LANG LC_ALL\nSendEnv LANG\n");
  UpdateConfig(h, Block("SendEnv LANG\n"));
  EXPECT_THAT(*h.SendEnv, ElementsAre("LANG", "LC_ALL", "LANG"));  // own repeats stay
  UpdateConfig(h, Block("SendEnv TZ LANG TZ\n"));
  EXPECT_THAT(*h.SendEnv, ElementsAre("LANG", "LC_ALL", "LANG", "TZ"));

  Host none;
  Host present_empty;
  present_empty.CertificateFile.emplace();
  UpdateConfig(none, present_empty);
  ASSERT_TRUE(none.CertificateFile);
  EXPECT_THAT(*none.CertificateFile, IsEmpty());
}

TEST(UpdateConfigTest, ForwardsCountAsHeldOnlyWhenTheSameRecord) {
  Host a = Block("LocalForward 8080 localhost:80\n");
  const Host b = Block("LocalForward 8080 localhost:80\n");
  UpdateConfig(a, b);
  ASSERT_EQ(a.LocalForward->size(), 2u);
  EXPECT_EQ((*a.LocalForward)[1], (*b.LocalForward)[0]);  // shared, not copied
  UpdateConfig(a, b);
  EXPECT_EQ(a.LocalForward->size(), 2u);

  Host c;
  UpdateConfig(c, b);
  UpdateConfig(c, b);
  EXPECT_EQ(c.LocalForward->size(), 1u);
}

TEST(UpdateConfigTest, PresentValuesAndWordsAreNeverReplaced) {
  Host h = Block("Host web\nCompression no\nPort 0\n", 1);
  h.Ciphers.emplace();
  const Host other = Block("Match host x\nCompression yes\nPort 22\nCiphers a,b\nUser u\n", 1);
  UpdateConfig(h, other);
  EXPECT_THAT(*h.Host, ElementsAre("web"));
  EXPECT_FALSE(h.Match);
  EXPECT_EQ(h.Compression, false);
  EXPECT_EQ(h.Port, 0);
  EXPECT_THAT(*h.Ciphers, IsEmpty());
  EXPECT_EQ(h.User, "u");

  Host empty;
  UpdateConfig(empty, other);
  EXPECT_FALSE(empty.Match);
  EXPECT_FALSE(empty.Host);
}

TEST(UpdateConfigTest, UnknownOptionsFillMissingOrEmptyValues) {
  Host h;
  h.ZZZUnknownOptions = std::map<std::string, std::string>{{"Empty", ""}, {"Kept", "mine"}};
  Host other;
  other.ZZZUnknownOptions =
      std::map<std::string, std::string>{{"Empty", "theirs"}, {"Kept", "theirs"}, {"New", "n"}};
  UpdateConfig(h, other);
  EXPECT_EQ(*h.ZZZUnknownOptions, (std::map<std::string, std::string>{
                                      {"Empty", "theirs"}, {"Kept", "mine"}, {"New", "n"}}));
  Host none;
  UpdateConfig(none, Host{});
  EXPECT_FALSE(none.ZZZUnknownOptions);
}

TEST(CustomOptsTest, StoredObjectsAreSharedThroughMerges) {
  Host h;
  EXPECT_EQ(GetCustomOpts(h, "vdk-ondemand-options"), nullptr);
  EXPECT_TRUE(h.zzzCustomOptions.empty());  // a look-up leaves nothing behind

  auto value = std::make_shared<std::any>(std::string("create"));
  SetCustomOpts(h, "vdk-ondemand-options", value);
  EXPECT_EQ(GetCustomOpts(h, "vdk-ondemand-options"), value);

  Host other_has_none;
  UpdateConfig(other_has_none, h);
  EXPECT_EQ(GetCustomOpts(other_has_none, "vdk-ondemand-options"), value);

  Host own;
  auto mine = std::make_shared<std::any>(42);
  SetCustomOpts(own, "vdk-ondemand-options", mine);
  SetCustomOpts(own, "ServiceAuth", std::make_shared<std::any>());  // holds nothing
  SetCustomOpts(h, "ServiceAuth", std::make_shared<std::any>(true));
  UpdateConfig(own, h);
  EXPECT_EQ(GetCustomOpts(own, "vdk-ondemand-options"), mine);
  EXPECT_EQ(GetCustomOpts(own, "ServiceAuth"), GetCustomOpts(h, "ServiceAuth"));
}

}  // namespace
}  // namespace sshutils::conf
