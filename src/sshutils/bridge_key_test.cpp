#include "sshutils/bridge_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "appdir/appdir.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace sshutils {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(BridgeKeyTest, KeySizeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int bits;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, 4096, false},
      {"2048", 2048, false},
      {"3072", 3072, false},
      {"4096", 4096, false},
      {"1024", 4096, true},
      {"4096 ", 4096, true},
      {"", 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    vdktest::ScopedEnv env(kProxyCommandHostKeySizeEnv, c.value);
    auto capture = std::make_shared<slog::CaptureHandler>();
    auto old = slog::Default();
    slog::SetDefault(slog::Logger(capture));
    auto [path, bits] = detail::getProxyCommandKeyPathAndKeySize("/data");
    slog::SetDefault(old);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(path, "/data/proxycommand_host_key_" + std::to_string(c.bits));
    auto records = capture->Records();
    EXPECT_EQ(records.size(), c.logged ? 1u : 0u);
    if (c.logged && !records.empty()) {
      EXPECT_EQ(records[0].message, "Invalid proxy command host key size supplied");
      ASSERT_NE(records[0].Find("supplied"), nullptr);
      EXPECT_EQ(records[0].Find("supplied")->value.AsString(), *c.value);
      EXPECT_EQ(records[0].Find("used")->value.AsInt64(), 4096);
    }
  }
}

TEST(BridgeKeyTest, MadeOnceAndRecordedPerName) {
  vdktest::TempDir dir;
  const auto data = dir.Path() / "data";
  const auto kh = (data / kProxyCommandKnownHosts).string();
  const auto key = (data / "proxycommand_host_key_2048").string();
  auto first = GetHostKeyWithPathAndKeySize(ctx::Background(), "db1", kh, key, 2048);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(kh), 0644u);
  EXPECT_FALSE(fs::exists(key + ".lock"));
  EXPECT_TRUE(vdktest::ReadFile(key).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto again = GetHostKeyWithPathAndKeySize(ctx::Background(), "db1", kh, key, 2048);
  auto other = GetHostKeyWithPathAndKeySize(ctx::Background(), "db2", kh, key, 2048);
  ASSERT_TRUE(again && other);
  EXPECT_TRUE((*again)->Public() == (*first)->Public());
  EXPECT_TRUE((*other)->Public() == (*first)->Public());
  const std::string line = (*first)->Public().AuthorizedKey();
  EXPECT_TRUE(line.starts_with("ssh-rsa "));
  EXPECT_EQ(vdktest::ReadFile(kh), "db1 " + line + "\ndb2 " + line + "\n");
}

TEST(BridgeKeyTest, UnreadableKeyFileKeepsFailingAndStays) {
  vdktest::TempDir dir;
  const auto kh = (dir.Path() / kProxyCommandKnownHosts).string();
  const auto key = (dir.Path() / "proxycommand_host_key_4096").string();
  vdktest::WriteFile(key, "not a key");
  for (int i = 0; i < 2; ++i) {
    auto s = GetHostKeyWithPathAndKeySize(ctx::Background(), "db1", kh, key, 4096);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(key), std::string::npos) << s.error().Message();
  }
  EXPECT_EQ(vdktest::ReadFile(key), "not a key");
  EXPECT_FALSE(fs::exists(kh));
}

TEST(BridgeKeyTest, ProxyCommandHostKeyLivesInTheDataDirectory) {
  vdktest::TempDir dir;
  auto saved = appdir::Current();
  appdir::Appdir set;
  set.Data = set.Config = dir.Path().string();
  appdir::SetCurrent(set);
  vdktest::ScopedEnv env(kProxyCommandHostKeySizeEnv, "2048");
  auto s = GetProxyCommandHostKey(ctx::Background(), "db1");
  if (saved) appdir::SetCurrent(*saved);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(fs::exists(dir.Path() / "proxycommand_host_key_2048"));
  EXPECT_TRUE(vdktest::ReadFile(dir.Path() / kProxyCommandKnownHosts).starts_with("db1 ssh-rsa "));
}

}  // namespace
}  // namespace sshutils
