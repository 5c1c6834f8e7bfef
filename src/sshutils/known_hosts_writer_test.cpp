#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "slog/capture.h"
#include "ssh/keys.h"
#include "ssh/known_hosts.h"
#include "sshutils/known_hosts.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace sshutils {
namespace {

namespace fs = std::filesystem;

const std::string kEd1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHu6QnQ8A8Zeh4YAZF1dV8Vq7OzGdPgUlqZ4j3K7qXbR";
const std::string kEd2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIsCXMUh9I5g1RtK9B9dPo03svzhqg3gAhr7TcN2LvZZ";
const std::string kEc =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBPDGth7qP+"
    "0XTZEJvBSIeCAZjAPL1aH9LAfFTmbyyW9R"
    "510kswbvLFaacARoqSAF5zPBeZNi/JkmUqG/bPjPNJ4=";

ssh::PublicKey Key(const std::string& line) {
  auto k = ssh::ParseAuthorizedKey(line);
  EXPECT_TRUE(k) << line;
  return k ? k->Key : ssh::PublicKey();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

HostKeyEntry Entry(std::vector<std::string> hosts, const std::string& key) {
  HostKeyEntry e;
  e.Hosts = std::move(hosts);
  e.Key = Key(key);
  return e;
}

TEST(HostKeyEntryTest, MarshalsMarkerHostsKeyAndComment) {
  EXPECT_EQ(Entry({"srv1", "192.0.2.7"}, kEd1).Marshal(), "srv1,192.0.2.7 " + kEd1 + "\n");
  HostKeyEntry e = Entry({"*.example"}, kEd1);
  e.Marker = "@cert-authority";
  e.Comment = "the CA";
  EXPECT_EQ(e.Marshal(), "@cert-authority *.example " + kEd1 + " the CA\n");
  auto back = ssh::ParseKnownHostsLine(e.Marshal().substr(0, e.Marshal().size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Hosts, e.Hosts);
}

TEST(AddToKnownHostsTest, ReplacesLinesOfTheSameHostAndTypeAndKeepsTheRest) {
  vdktest::TempDir dir;
  auto path = dir.Path() / "known_hosts";
  const std::string before = "srv1 " + kEd2 + "\n" +                    // dropped
                             "srv1 " + kEc + "\r\n" +                   // other type: stays
                             "# a comment\n\n" + "srv2,srv1 " + kEd2 +  // dropped
                             "\n" + "garbage\n" + "SRV1 " + kEd2 + "\n" + "srv1:22 " + kEd2 + "\n" +
                             "@revoked srv9 " + kEd2;  // no final line feed
  vdktest::WriteFile(path, before, 0640);
  ASSERT_TRUE(AddToKnownHosts(ctx::Background(), path.string(), Entry({"srv1"}, kEd1)));
  EXPECT_EQ(vdktest::ReadFile(path), "srv1 " + kEc + "\n# a comment\n\ngarbage\nSRV1 " + kEd2 +
                                         "\nsrv1:22 " + kEd2 + "\n@revoked srv9 " + kEd2 +
                                         "\nsrv1 " + kEd1 + "\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_TRUE(fs::exists(dir.Path() / "known_hosts.lock"));
}

TEST(AddToKnownHostsTest, NewDirectoryAndFileModesAndDevNull) {
  vdktest::TempDir dir;
  auto path = dir.Path() / "a" / "b" / "known_hosts";
  ASSERT_TRUE(AddToKnownHosts(ctx::Background(), path.string(), Entry({"srv1"}, kEd1)));
  EXPECT_EQ(ModeOf(dir.Path() / "a" / "b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(vdktest::ReadFile(path), "srv1 " + kEd1 + "\n");

  auto capture = std::make_shared<slog::CaptureHandler>();
  auto old = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  EXPECT_TRUE(AddToKnownHosts(ctx::Background(), "/dev/null", Entry({"srv1"}, kEd1)));
  slog::SetDefault(old);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "skipping request to add key");
  EXPECT_FALSE(fs::exists("/dev/null.lock"));
}

TEST(AddToKnownHostsTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  vdktest::TempDir dir;
  fs::create_directory(dir.Path() / "real");
  auto target = dir.Path() / "real" / "kh";
  vdktest::WriteFile(target, "srv2 " + kEd2 + "\n", 0600);
  auto link = dir.Path() / "known_hosts";
  fs::create_symlink("real/kh", link);
  ASSERT_TRUE(AddToKnownHosts(ctx::Background(), link.string(), Entry({"srv1"}, kEd1)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(vdktest::ReadFile(target), "srv2 " + kEd2 + "\nsrv1 " + kEd1 + "\n");
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST(AddToKnownHostsTest, OverlongLineFailsAndLeavesTheFileAlone) {
  vdktest::TempDir dir;
  auto path = dir.Path() / "known_hosts";
  const std::string before =
      "srv1 " + kEd2 + "\n" + std::string(kMaxKnownHostsLine + 1, 'x') + "\nsrv2 " + kEd2 + "\n";
  vdktest::WriteFile(path, before);
  EXPECT_FALSE(AddToKnownHosts(ctx::Background(), path.string(), Entry({"srv1"}, kEd1)));
  EXPECT_EQ(vdktest::ReadFile(path), before);
}

TEST(AddToKnownHostsTest, ConcurrentWritersLoseNoLine) {
  vdktest::TempDir dir;
  auto path = dir.Path() / "known_hosts";
  std::vector<std::jthread> writers;
  for (int i = 0; i < 20; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(AddToKnownHosts(ctx::Background(), path.string(),
                                  Entry({"srv" + std::to_string(i)}, kEd1)));
    });
  }
  writers.clear();
  auto text = vdktest::ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

}  // namespace
}  // namespace sshutils
