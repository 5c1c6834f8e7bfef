#include "sshutils/bridge_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "appdir/appdir.h"
#include "filelock/filelock.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "utils/sshkeygen/sshkeygen.h"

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

// Two runs wait on the key's lock while another process makes the key, and
// one of them gives up (its ssh went). A run that gave up used to remove the
// lock file: the holder then held a file without a name, and the next run
// made a key of its own beside the holder's at once. Now the holder's file
// stays, the other waiter and the next run wait on it, and every run ends
// with the one key the holder made.
TEST(BridgeKeyTest, AWaiterThatGivesUpLeavesTheHoldersLockInPlace) {
  vdktest::TempDir dir;
  const auto kh = (dir.Path() / kProxyCommandKnownHosts).string();
  const auto key = (dir.Path() / "proxycommand_host_key_2048").string();
  const auto lock_path = key + ".lock";
  auto held = filelock::Acquire(ctx::Background(), lock_path, filelock::Mode::kExclusive);
  ASSERT_TRUE(held) << held.error().Message();
  struct stat locked {};
  ASSERT_EQ(::stat(lock_path.c_str(), &locked), 0);
  auto expect_holders_lock = [&] {
    struct stat now {};
    ASSERT_EQ(::stat(lock_path.c_str(), &now), 0) << "the lock file is gone";
    EXPECT_EQ(now.st_ino, locked.st_ino) << "the lock file was replaced";
    auto other = filelock::TryAcquireExisting(lock_path, filelock::Mode::kExclusive);
    EXPECT_TRUE(!other && errors::Is(other.error(), filelock::ErrLocked()));
    EXPECT_FALSE(fs::exists(key)) << "a key was made beside the holder";
  };

  // A wait tells the notice once it has found the lock held for a while;
  // a run that ends before it was meant to ends the wait for notices too.
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0, ended = 0;
  auto until = [&](int want_waiting, int want_ended) {
    std::unique_lock l(mu);
    changed.wait(l, [&] { return waiting >= want_waiting || ended > want_ended; });
    return waiting >= want_waiting && ended == want_ended;
  };
  filelock::SetWaitNotice([&](const std::string& path) {
    if (path != lock_path) return;
    std::lock_guard l(mu);
    ++waiting;
    changed.notify_all();
  });
  struct Unset {
    ~Unset() { filelock::SetWaitNotice(nullptr); }
  } unset;
  // Bounded only so that a failure ends.
  auto [bounded, cancel_all] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto start = [&](ctx::Context c) {
    return std::async(std::launch::async, [&, c] {
      auto got = GetHostKeyWithPathAndKeySize(c, "db1", kh, key, 2048);
      std::lock_guard l(mu);
      ++ended;
      changed.notify_all();
      return got;
    });
  };

  auto [gives_up_ctx, give_up] = ctx::WithCancel(bounded);
  auto gives_up = start(gives_up_ctx);
  auto stays = start(bounded);
  ASSERT_TRUE(until(2, 0)) << "the runs did not both wait";
  give_up();
  auto gave_up = gives_up.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(errors::Is(gave_up.error(), ctx::Canceled())) << gave_up.error().Message();
  expect_holders_lock();

  auto next = start(bounded);
  ASSERT_TRUE(until(3, 1)) << "the next run did not wait";
  expect_holders_lock();

  // The holder makes its key and lets go, as a run does.
  auto pair = utils::sshkeygen::GenerateRSAKeyPair(2048);
  ASSERT_TRUE(pair) << pair.error().Message();
  vdktest::WriteFile(key, pair->first);
  auto holders = ssh::ParsePrivateKey(pair->first);
  ASSERT_TRUE(holders);
  ASSERT_TRUE(held->Remove());
  ASSERT_TRUE(held->Unlock());
  for (auto* run : {&stays, &next}) {
    auto got = run->get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE((*got)->Public() == (*holders)->Public()) << "a run made a key of its own";
  }
  cancel_all();
  EXPECT_EQ(vdktest::ReadFile(key), pair->first);
  EXPECT_FALSE(fs::exists(lock_path));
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
