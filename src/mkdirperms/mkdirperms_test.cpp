#include "mkdirperms/mkdirperms.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "errors/syserr.h"

namespace mkdirperms {
namespace {

class MakeDirsWithPermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "mkdirperms_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t old_umask_ = ::umask(022);
};

TEST_F(MakeDirsWithPermsTest, NewParentsFollowTheUmaskButTheDirectoryGetsExactlyItsMode) {
  ::umask(077);
  ASSERT_TRUE(MakeDirsWithPerms(Path("a/b/c"), 0755));
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_EQ(ModeOf(Path("a/b")), 0700u);
  EXPECT_EQ(ModeOf(Path("a/b/c")), 0755u);
}

TEST_F(MakeDirsWithPermsTest, ReModesAnExistingDirectoryButNotItsParents) {
  ASSERT_EQ(::mkdir(Path("p").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(Path("p").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(Path("p/d").c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirsWithPerms(Path("p/d"), 0700));
  EXPECT_EQ(ModeOf(Path("p/d")), 0700u);
  EXPECT_EQ(ModeOf(Path("p")), 0711u);
  // A trailing slash names the same directory.
  ASSERT_TRUE(MakeDirsWithPerms(Path("p/d/"), 0750));
  EXPECT_EQ(ModeOf(Path("p/d")), 0750u);
}

// /proc refuses every chmod, as a read-only file system does; its
// /proc/self/fd has mode 0500.
TEST_F(MakeDirsWithPermsTest, ADirectoryWithItsModeAlreadyIsNotReModed) {
  ASSERT_EQ(ModeOf("/proc/self/fd"), 0500u);
  auto same = MakeDirsWithPerms("/proc/self/fd", 0500);
  EXPECT_TRUE(same) << same.error().Message();
  auto other = MakeDirsWithPerms("/proc/self/fd", 0700);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::IsErrno(other.error(), EPERM)) << other.error().Message();
}

TEST_F(MakeDirsWithPermsTest, AFileInTheWayFailsWithNotADirectory) {
  std::ofstream(Path("f")) << "x";
  auto at_path = MakeDirsWithPerms(Path("f"), 0700);
  ASSERT_FALSE(at_path);
  EXPECT_EQ(at_path.error().Message(), "mkdir " + Path("f") + ": not a directory");
  EXPECT_TRUE(errors::IsErrno(at_path.error(), ENOTDIR));

  auto at_parent = MakeDirsWithPerms(Path("f/sub/d"), 0700);
  ASSERT_FALSE(at_parent);
  EXPECT_EQ(at_parent.error().Message(), "mkdir " + Path("f") + ": not a directory");
}

TEST_F(MakeDirsWithPermsTest, MkdirAllCreatesUnderTheUmaskAndKeepsExistingModes) {
  ASSERT_EQ(::mkdir(Path("old").c_str(), 0751), 0);
  ::umask(027);
  ASSERT_TRUE(MkdirAll(Path("old/a/b"), 0777));
  EXPECT_EQ(ModeOf(Path("old")), 0751u);
  EXPECT_EQ(ModeOf(Path("old/a")), 0750u);
  EXPECT_EQ(ModeOf(Path("old/a/b")), 0750u);
  ASSERT_TRUE(MkdirAll(Path("old/a/b"), 0700)) << "an existing directory is no failure";
  EXPECT_EQ(ModeOf(Path("old/a/b")), 0750u);

  std::ofstream(Path("f")) << "x";
  auto in_the_way = MkdirAll(Path("f/d"), 0700);
  ASSERT_FALSE(in_the_way);
  EXPECT_TRUE(errors::IsErrno(in_the_way.error(), ENOTDIR));
}

}  // namespace
}  // namespace mkdirperms
