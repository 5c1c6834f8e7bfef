#include "local/proxycommand/mapped_code.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace local::proxycommand {
namespace {

constexpr size_t kSize = 1 << 20;

// The resident KiB of the mapping that starts at p, from smaps.
long MappingRssKiB(const void* p) {
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool in_it = false;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) in_it = true;
    if (in_it && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// A read-only mapping of a file leaves the resident set and reads its file
// again; a private mapping written to (as relocated data is) and then made
// read-only keeps what was written; the program runs on.
TEST(ReleaseMappedCode, DropsFilePagesAndKeepsWrittenOnes) {
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "data").string();
  {
    std::ofstream f(path);
    f << std::string(kSize, 'f');
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* written =
      static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  auto* code = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(written, MAP_FAILED);
  ASSERT_NE(code, MAP_FAILED);
  std::memcpy(written, "relocated", 9);
  ASSERT_EQ(::mprotect(written, kSize, PROT_READ), 0);
  long sum = 0;
  for (size_t i = 0; i < kSize; i += 4096) sum += code[i];
  ASSERT_EQ(sum, long('f') * long(kSize / 4096));
  ASSERT_EQ(MappingRssKiB(code), long(kSize / 1024));

  ReleaseMappedCode();
  EXPECT_EQ(MappingRssKiB(code), 0);
  EXPECT_GT(MappingRssKiB(written), 0);
  EXPECT_EQ(std::string(written, 9), "relocated");
  EXPECT_EQ(code[kSize - 1], 'f');
  EXPECT_EQ(std::to_string(42), "42");
  ::munmap(written, kSize);
  ::munmap(code, kSize);
}

}  // namespace
}  // namespace local::proxycommand
