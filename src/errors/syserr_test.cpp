#include "errors/syserr.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(SysErrTest, MessagesReadLikeTheSystems) {
  EXPECT_EQ(FromErrno(EINVAL).Message(), "invalid argument");
  EXPECT_EQ(PathErrno("open", "/x/.sf-abc.tmp", ENOENT).Message(),
            "open /x/.sf-abc.tmp: no such file or directory");
  EXPECT_EQ(LinkErrno("rename", "/a", "/b", EXDEV).Message(),
            "rename /a /b: invalid cross-device link");
  EXPECT_EQ(NewPathError("close", "/f", ErrClosed()).Message(), "close /f: file already closed");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

TEST(SysErrTest, ErrnoStaysTestableThroughWrapping) {
  Error e = Errorf("saving state: %w", PathErrno("mkdir", "/d", ENOTDIR));
  EXPECT_TRUE(IsErrno(e, ENOTDIR));
  EXPECT_FALSE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(Error(), ENOENT));
  auto p = As<PathError>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op, "mkdir");
  EXPECT_EQ(p->path, "/d");
  auto n = As<Errno>(e);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->code, ENOTDIR);
}

TEST(SysErrTest, ClosedIsASentinelReachableThroughPathError) {
  Error e = NewPathError("sync", "/f", ErrClosed());
  EXPECT_TRUE(Is(e, ErrClosed()));
  EXPECT_EQ(As<Errno>(e), nullptr);
  EXPECT_FALSE(Is(New("file already closed"), ErrClosed()));
}

}  // namespace
}  // namespace errors
