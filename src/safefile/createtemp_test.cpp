#include "safefile/createtemp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace safefile {
namespace {

TEST(CreateTempTest, MakesAFreshPrivateFileAfterThePattern) {
  vdktest::TempDir dir;
  auto a = CreateTemp(dir.Path().string(), "vardeko.*.command");
  auto b = CreateTemp(dir.Path().string(), "vardeko.*.command");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    const std::string name = std::filesystem::path(p).filename().string();
    EXPECT_TRUE(name.starts_with("vardeko.")) << name;
    EXPECT_TRUE(name.ends_with(".command")) << name;
    const std::string middle = name.substr(8, name.size() - 8 - 8);
    EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << name;
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(sb.st_size, 0);
  }
  auto missing = CreateTemp((dir.Path() / "nope").string(), "x-*");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nope/x-*"), std::string::npos)
      << missing.error().Message();
}

TEST(CreateTempTest, TheTemporaryDirectoryComesFromTMPDIR) {
  {
    vdktest::ScopedEnv set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  vdktest::ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace safefile
