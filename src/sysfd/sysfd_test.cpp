#include "sysfd/sysfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sysfd {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesOnceWhateverPathItTakes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(d);
  EXPECT_EQ(d.Close(), 0);  // nothing held: not an error

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd e(kept);
    EXPECT_EQ(e.Release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);
}

TEST(FdTest, CloseReportsTheErrorAndLetsGo) {
  Fd bad(1 << 20);  // no such descriptor
  EXPECT_EQ(bad.Close(), EBADF);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace sysfd
