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

}  // namespace
}  // namespace mkdirperms
