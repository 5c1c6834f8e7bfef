#include "vdk/kubernetes_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "safefile/readfile.h"
#include "testing/temp_dir.h"

namespace vdk {
namespace {

namespace fs = std::filesystem;

local::state::TeamPtr Account(std::string id, std::string user) {
  auto t = std::make_shared<local::state::TeamState>();
  t->ID = std::move(id);
  t->Name = "acme";
  t->User = std::move(user);
  t->URL = "https://app.vardeko.com/v1";
  return t;
}

std::vector<client::sdk::KubernetesCluster> Clusters(std::string key, std::string id) {
  client::sdk::KubernetesCluster c;
  c.Key = std::move(key);
  c.ID = std::move(id);
  c.APIURL = "https://127.0.0.1:6443";
  c.PublicCertificate = "-----BEGIN CERTIFICATE-----\n";
  return {c};
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Read(const fs::path& p) {
  auto r = safefile::ReadFile(p.string(), 1 << 20);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : "";
}

TEST(KubernetesCmd, ExecCredentialIsExact) {
  client::sdk::KubernetesCredentialResponse a;
  a.Type = "token";
  a.Token = "tok";
  auto plain = buildExecCredential(a);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain,
            "{\n \"kind\": \"ExecCredential\",\n \"apiVersion\": "
            "\"client.authentication.k8s.io/v1\",\n \"spec\": {\n  \"interactive\": false\n },\n "
            "\"status\": {\n  \"token\": \"tok\"\n }\n}");
  auto when = timestamp::Parse("2024-03-05T16:07:09.75+02:00");
  ASSERT_TRUE(when.has_value());
  a.Expiration = *when;
  auto timed = buildExecCredential(a);
  ASSERT_TRUE(timed.has_value());
  EXPECT_NE(timed->find("\"expirationTimestamp\": \"2024-03-05T14:07:09Z\",\n  \"token\""),
            std::string::npos)
      << *timed;
}

TEST(KubernetesCmd, NewFileAndDirectoryArePrivate) {
  vdktest::TempDir dir;
  local::state::State st;
  auto acc = Account("acc1", "alice");
  st.Teams = {acc};
  const fs::path file = dir.Path() / "home" / ".kube" / "config";
  ASSERT_TRUE(
      readAndUpdateKubeconfig(ctx::Background(), file.string(), st, *acc, Clusters("prod", "c1")));
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  const std::string text = Read(file);
  EXPECT_TRUE(text.starts_with("apiVersion: v1\nclusters:\n")) << text;
  EXPECT_NE(text.find("certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("namespace: default\n"), std::string::npos);
}

TEST(KubernetesCmd, SymlinkIsUpdatedAtItsTargetAndModeKept) {
  vdktest::TempDir dir;
  local::state::State st;
  auto acc = Account("acc1", "alice");
  st.Teams = {acc};
  const fs::path real = dir.Path() / "real-config";
  std::ofstream(real) << "# mine\nkind: Config\n";
  ::chmod(real.c_str(), 0640);
  const fs::path link = dir.Path() / "config";
  fs::create_symlink("real-config", link);
  ASSERT_TRUE(
      readAndUpdateKubeconfig(ctx::Background(), link.string(), st, *acc, Clusters("prod", "c1")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Mode(real), 0640u);
  EXPECT_TRUE(Read(real).starts_with("# mine\napiVersion: v1\nkind: Config\nclusters:\n")) << Read(real);
}

TEST(KubernetesCmd, BadKubeconfigIsLeftAlone) {
  vdktest::TempDir dir;
  local::state::State st;
  auto acc = Account("acc1", "alice");
  st.Teams = {acc};
  const fs::path file = dir.Path() / "config";
  const std::string bad = "users:\n- name: alice@acme\n  user: {token: t}\nclusters: [\n";
  for (const std::string& in : {bad, std::string("users:\n- name: ALICE@acme\n")}) {
    std::ofstream(file, std::ios::trunc) << in;
    EXPECT_FALSE(readAndUpdateKubeconfig(ctx::Background(), file.string(), st, *acc,
                                         Clusters("prod", "c1")));
    EXPECT_EQ(Read(file), in);
  }
}

TEST(KubernetesCmd, TwoAccountsUpdatingAtOnceAreBothKept) {
  vdktest::TempDir dir;
  const fs::path file = dir.Path() / "config";
  for (int round = 0; round < 5; ++round) {
    fs::remove(file);
    local::state::State st;
    auto a = Account("acc1", "alice");
    auto b = Account("acc2", "bob");
    st.Teams = {a, b};
    std::thread t1([&] {
      EXPECT_TRUE(readAndUpdateKubeconfig(ctx::Background(), file.string(), st, *a,
                                          Clusters("prod", "c1")));
    });
    std::thread t2([&] {
      EXPECT_TRUE(
          readAndUpdateKubeconfig(ctx::Background(), file.string(), st, *b, Clusters("dev", "c2")));
    });
    t1.join();
    t2.join();
    const std::string text = Read(file);
    EXPECT_NE(text.find("name: alice@acme\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name: bob@acme\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name: bob@dev.acme\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name: alice@prod.acme\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vdk
