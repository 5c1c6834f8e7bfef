#include "sysfd/sysfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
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

TEST(WriteAllTest, GoesOnAfterShortWritesAndReportsTheFailingWrite) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  const std::string data(1 << 20, 'x');  // far more than a pipe holds at once
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const WriteResult res = WriteAll(w.get(), data);
  w.Reset();
  reader.join();
  EXPECT_EQ(res.err, 0);
  EXPECT_EQ(res.written, data.size());
  EXPECT_EQ(got, data);

  Fd ro(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const WriteResult bad = WriteAll(ro.get(), "abc");
  EXPECT_EQ(bad.err, EBADF);
  EXPECT_EQ(bad.written, 0u);
}

}  // namespace
}  // namespace sysfd
