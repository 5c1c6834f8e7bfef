#include "local/proxycommand/mapped_code.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace local::proxycommand {
namespace {

long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The code and read-only data of the program leave the resident set; a
// private file mapping written to (as relocated data is) keeps what was
// written, and the program runs on.
TEST(ReleaseMappedCode, DropsFilePagesAndKeepsWrittenOnes) {
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "data").string();
  {
    std::ofstream f(path);
    f << std::string(8192, 'f');
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* written = static_cast<char*>(
      ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  auto* untouched = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(written, MAP_FAILED);
  ASSERT_NE(untouched, MAP_FAILED);
  std::memcpy(written, "relocated", 9);
  ASSERT_EQ(::mprotect(written, 8192, PROT_READ), 0);
  ASSERT_EQ(untouched[100], 'f');

  const long before = StatusKiB("RssFile:");
  ReleaseMappedCode();
  const long after = StatusKiB("RssFile:");
  EXPECT_LT(after, before / 2) << before << " KiB before";
  EXPECT_EQ(std::string(written, 9), "relocated");
  EXPECT_EQ(untouched[100], 'f');
  EXPECT_EQ(std::to_string(42), "42");
  ::munmap(written, 8192);
  ::munmap(untouched, 8192);
}

}  // namespace
}  // namespace local::proxycommand
