#include "safefile/remove_all.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "errors/syserr.h"

namespace safefile::internal {
namespace {

namespace fs = std::filesystem;

class RemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "remove_all_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

TEST_F(RemoveAllTest, RemovesTheTreeButNotWhatItsLinksPointTo) {
  fs::create_directories(Path("tree/a/b"));
  fs::create_directories(Path("outside/keep"));
  std::ofstream(Path("tree/a/b/f")) << "x";
  std::ofstream(Path("tree/top")) << "x";
  std::ofstream(Path("outside/keep/data")) << "precious";
  fs::create_directory_symlink(Path("outside"), Path("tree/a/link"));

  ASSERT_TRUE(RemoveAll(Path("tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
  EXPECT_TRUE(fs::exists(Path("outside/keep/data")));
}

TEST_F(RemoveAllTest, AMissingPathIsNotAnError) {
  EXPECT_TRUE(RemoveAll(Path("nothing")));
  EXPECT_TRUE(RemoveAll(Path("no/such/parent")));
  EXPECT_TRUE(RemoveAll(""));
}

TEST_F(RemoveAllTest, RefusesPathsThatNameAnotherDirectory) {
  fs::create_directories(Path("d/sub"));
  std::ofstream(Path("d/f")) << "x";
  for (const std::string& p : {Path("d/sub/.."), Path("d/."), std::string("/")}) {
    auto st = RemoveAll(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().Message(), "RemoveAll " + p + ": invalid argument");
  }
  EXPECT_TRUE(fs::exists(Path("d/f")));
  EXPECT_TRUE(fs::exists(Path("d/sub")));
}

}  // namespace
}  // namespace safefile::internal
