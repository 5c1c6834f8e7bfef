#include "safefile/readfile.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "errors/syserr.h"
#include "safefile/safefile.h"
#include "testing/temp_dir.h"

namespace safefile {
namespace {

TEST(ReadFileTest, ReadsUpToTheCapAndRefusesMore) {
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "f").string();
  ASSERT_TRUE(WriteFile(path, "0123456789").has_value());

  auto exact = ReadFile(path, 10);
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(*exact, "0123456789");

  auto over = ReadFile(path, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "read " + path + ": file is larger than 9 bytes");
  EXPECT_TRUE(errors::Is(over.error(), ErrFileTooLarge()));
  EXPECT_TRUE(errors::As<errors::PathError>(over.error()));
}

TEST(ReadFileTest, MissingFileKeepsItsErrno) {
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "absent").string();
  auto r = ReadFile(path, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsErrno(r.error(), ENOENT));
  EXPECT_EQ(r.error().Message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace safefile
