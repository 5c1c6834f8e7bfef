#include "appdir/appdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace appdir {
namespace {

// Sets (or unsets, for nullopt) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppdirTest, NewPlacesTheDirectoriesFromHomeAndTmpdir) {
  const struct {
    std::optional<std::string> home, tmpdir;
    const char* data;
    const char* logs;
    const char* runtime;
  } cases[] = {
      {"/Users/ann", "/var/folders/xy/T/", "/Users/ann/Library/Application Support/Vardeko",
       "/Users/ann/Library/Logs/Vardeko", "/var/folders/xy/T/Vardeko"},
      {"/Users/ann/", "/tmp", "/Users/ann/Library/Application Support/Vardeko",
       "/Users/ann/Library/Logs/Vardeko", "/tmp/Vardeko"},
      {std::nullopt, std::nullopt, "Library/Application Support/Vardeko", "Library/Logs/Vardeko",
       "Vardeko"},
      {"", "", "Library/Application Support/Vardeko", "Library/Logs/Vardeko", "Vardeko"},
      {"/", "//", "/Library/Application Support/Vardeko", "/Library/Logs/Vardeko", "/Vardeko"},
      {"home/ann", "/tmp", "home/ann/Library/Application Support/Vardeko",
       "home/ann/Library/Logs/Vardeko", "/tmp/Vardeko"},
      {"./ann", "/tmp", "ann/Library/Application Support/Vardeko", "ann/Library/Logs/Vardeko",
       "/tmp/Vardeko"},
      {"~", "/tmp", "~/Library/Application Support/Vardeko", "~/Library/Logs/Vardeko",
       "/tmp/Vardeko"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    Appdir d = New(kAppName);
    SCOPED_TRACE(c.data);
    EXPECT_EQ(d.App, "Vardeko");
    EXPECT_EQ(d.Data, c.data);
    EXPECT_EQ(d.Config, d.Data);
    EXPECT_EQ(d.Logs, c.logs);
    EXPECT_EQ(d.Runtime, c.runtime);
  }
}

TEST(AppdirTest, CheckHomeAcceptsOnlyAnAbsolutePathToAnExistingDirectory) {
  const std::filesystem::path dir = ::testing::TempDir() + "appdir_home_XXXXXX";
  std::string made = dir.string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::filesystem::path root(made);
  std::filesystem::create_directory(root / "home");
  std::filesystem::create_directory_symlink(root / "home", root / "link");
  { std::ofstream(root / "file") << "x"; }

  const struct {
    std::optional<std::string> home;
    const errors::Error* refused;  // null: accepted
    std::string message;
  } cases[] = {
      {(root / "home").string(), nullptr, ""},
      {(root / "home/").string(), nullptr, ""},
      {(root / "link").string(), nullptr, ""},
      {"/", nullptr, ""},
      {std::nullopt, &ErrHomeNotSet(), "HOME is not set"},
      {"", &ErrHomeNotSet(), "HOME is not set"},
      {"home/ann", &ErrHomeRelative(), "HOME is not an absolute path (\"home/ann\")"},
      {"~", &ErrHomeRelative(), "HOME is not an absolute path (\"~\")"},
      {(root / "no/such/home").string(), &ErrHomeNotADirectory(),
       "HOME is not an existing directory (\"" + (root / "no/such/home").string() +
           "\": no such file or directory)"},
      {(root / "file").string(), &ErrHomeNotADirectory(),
       "HOME is not an existing directory (\"" + (root / "file").string() + "\": not a directory)"},
      {(root / "file/home").string(), &ErrHomeNotADirectory(),
       "HOME is not an existing directory (\"" + (root / "file/home").string() +
           "\": not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    ScopedEnv home("HOME", c.home);
    errors::Status st = CheckHome();
    if (c.refused == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), *c.refused));
    EXPECT_EQ(st.error().Message(), c.message);
  }
  // Looking creates nothing.
  EXPECT_FALSE(std::filesystem::exists(root / "no"));
  std::filesystem::remove_all(root);
}

TEST(AppdirTest, NewCreatesNothingOnDisk) {
  std::string dir = ::testing::TempDir() + "appdir_new_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  ScopedEnv home("HOME", dir);
  Appdir d = New("App");
  EXPECT_EQ(d.Data, dir + "/Library/Application Support/App");
  EXPECT_NE(access((dir + "/Library").c_str(), F_OK), 0);
  rmdir(dir.c_str());
}

TEST(AppdirTest, FromContextPrefersTheContextsSetOverCurrent) {
  Appdir ctx_set{"A", "/a/data", "/a/data", "/a/logs", "/a/run"};
  Appdir process_set{"B", "/b/data", "/b/data", "/b/logs", "/b/run"};
  SetCurrent(process_set);
  ASSERT_EQ(Current(), process_set);

  ctx::Context c = WithContext(ctx::Background(), ctx_set);
  EXPECT_EQ(FromContext(c), ctx_set);
  // A child context still sees the set; a context without one gets Current.
  auto [child, cancel] = ctx::WithCancel(c);
  EXPECT_EQ(FromContext(child), ctx_set);
  cancel();
  EXPECT_EQ(FromContext(ctx::Background()), process_set);
}

TEST(AppdirDeathTest, FromContextWithoutAnySetAborts) {
  // The threadsafe style re-runs only this test in a fresh process, so no
  // other test's SetCurrent leaks in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FromContext(ctx::Background()), "no appdir configured");
}

}  // namespace
}  // namespace appdir
