#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TempDirTest, IsPrivateAndRemovedWithReadOnlyAndUnreadableSubdirs) {
  fs::path path;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(ModeOf(path), 0700u);
    WriteFile(path / "ro/inner/file", "x");
    WriteFile(path / "noread/file", "y");
    ASSERT_EQ(chmod((path / "ro/inner").c_str(), 0500), 0);
    ASSERT_EQ(chmod((path / "ro").c_str(), 0500), 0);
    ASSERT_EQ(chmod((path / "noread").c_str(), 0), 0);
    fs::create_symlink("/etc", path / "link-out");  // removal must not follow it
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST(TempDirTest, MovedDirectoryIsRemovedOnceByItsNewOwner) {
  fs::path path;
  {
    TempDir a;
    path = a.Path();
    TempDir b(std::move(a));
    EXPECT_TRUE(a.Path().empty());
    EXPECT_EQ(b.Path(), path);
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, IsMadeUnderTMPDIR) {
  TempDir outer;
  ScopedEnv tmpdir("TMPDIR", outer.Path().string());
  TempDir inner;
  EXPECT_EQ(inner.Path().parent_path(), outer.Path());
}

TEST(TempDirTest, FailureIsRecordedAndLeavesAPathNothingCanWriteTo) {
  fs::path root = fs::temp_directory_path() / "vdktest-missing-root-for-this-test";
  ScopedEnv tmpdir("TMPDIR", root.string());
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    TempDir dir;
    WriteFile(dir.Path() / "file", "lost");
    EXPECT_FALSE(fs::exists(dir.Path()));
  }
  ASSERT_EQ(failures.size(), 2);
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr("mkdtemp"));
  EXPECT_THAT(failures.GetTestPartResult(1).message(), ::testing::HasSubstr("WriteFile"));
  EXPECT_FALSE(fs::exists(root));
}

TEST(FilesTest, WriteFileSetsExactModeAndMakesPrivateParents) {
  TempDir dir;
  mode_t old_umask = umask(077);
  WriteFile(dir.Path() / "a/b/config", "one", 0644);
  umask(old_umask);
  EXPECT_EQ(ModeOf(dir.Path() / "a/b/config"), 0644u);
  EXPECT_EQ(ModeOf(dir.Path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir.Path() / "a/b"), 0700u);

  // Rewriting replaces the content and the mode.
  WriteFile(dir.Path() / "a/b/config", std::string("t\0o", 3), 0600);
  EXPECT_EQ(ReadFile(dir.Path() / "a/b/config"), std::string("t\0o", 3));
  EXPECT_EQ(ModeOf(dir.Path() / "a/b/config"), 0600u);
}

TEST(FilesTest, ReadFileOfMissingFileFailsTheTest) {
  TempDir dir;
  std::string missing = (dir.Path() / "missing").string();
  ::testing::TestPartResultArray failures;
  std::string got = "unchanged";
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    got = ReadFile(missing);
  }
  EXPECT_EQ(got, "");
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr(missing));
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, RestoresTheOldValueOrAbsence) {
  constexpr char kName[] = "VDKTEST_SCOPED_ENV";
  struct Case {
    std::optional<std::string> before, during;
  };
  Case cases[] = {
      {std::nullopt, "set"}, {std::nullopt, std::nullopt}, {"old", "new"}, {"old", std::nullopt},
      {"old", ""},           {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before=" << c.before.value_or("<unset>")
                                    << " during=" << c.during.value_or("<unset>"));
    if (c.before) {
      setenv(kName, c.before->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    {
      ScopedEnv env(kName, c.during);
      EXPECT_EQ(Getenv(kName), c.during);
      {
        ScopedEnv nested(kName, "nested");
        EXPECT_EQ(Getenv(kName), "nested");
      }
      EXPECT_EQ(Getenv(kName), c.during);
    }
    EXPECT_EQ(Getenv(kName), c.before);
  }
  unsetenv(kName);
}

TEST(TempHomeTest, SetsHomeAndOptionallyTmpdirThenRestoresAndRemoves) {
  ScopedEnv home("HOME", "/home/before");
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  fs::path path;
  {
    TempHome temp_home({.set_tmpdir = true});
    path = temp_home.Path();
    EXPECT_EQ(Getenv("HOME"), path.string());
    EXPECT_EQ(Getenv("TMPDIR"), (path / "tmp").string());
    EXPECT_TRUE(fs::is_directory(path / "tmp"));
    TempDir nested;  // lands inside the home, so removing the home finds it
    EXPECT_EQ(nested.Path().parent_path(), path / "tmp");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Getenv("HOME"), "/home/before");
  EXPECT_EQ(Getenv("TMPDIR"), std::nullopt);

  TempHome plain;
  EXPECT_EQ(Getenv("HOME"), plain.Path().string());
  EXPECT_EQ(Getenv("TMPDIR"), std::nullopt);
}

}  // namespace
}  // namespace vdktest
