#include "safefile/remove_all.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "errors/syserr.h"

namespace safefile::detail {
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

// Makes the entries of dir impossible to remove: immutable where the file
// system and our privileges allow it, else read-only (which root ignores).
// Returns the error number an unlink in dir then fails with, or 0 when
// neither works here.
int LockDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    bool immutable = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    if (immutable) return EPERM;
  }
  if (::geteuid() != 0 && ::chmod(dir.c_str(), 0555) == 0) return EACCES;
  return 0;
}

void UnlockDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  ::chmod(dir.c_str(), 0755);
}

// A file or link that cannot be removed is reported with the unlink's
// reason, not as a failed attempt to open it as a directory.
TEST_F(RemoveAllTest, AnEntryThatCannotBeRemovedReportsWhyTheUnlinkFailed) {
  for (const char* entry : {"file", "link"}) {
    SCOPED_TRACE(entry);
    const std::string locked = Path("tree/locked");
    fs::create_directories(locked);
    if (std::string(entry) == "file") {
      std::ofstream(locked + "/" + entry) << "x";
    } else {
      fs::create_symlink(Path("tree"), locked + "/" + entry);
    }
    const int want = LockDir(locked);
    if (want == 0) GTEST_SKIP() << "cannot make a directory's entries unremovable here";
    auto st = RemoveAll(Path("tree"));
    UnlockDir(locked);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "unlinkat " + locked + "/" + entry + ": " + errors::ErrnoText(want));
    EXPECT_TRUE(errors::IsErrno(st.error(), want));
    ASSERT_TRUE(RemoveAll(Path("tree")));
  }
}

// RemoveAll(path) as the unprivileged user nobody, in a child process that
// owns nothing else; "" on success, else the error's message.
std::string RemoveAllAsNobody(const std::string& path) {
  constexpr uid_t kNobody = 65534;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    auto st = RemoveAll(path);
    const std::string m = st ? "" : st.error().Message();
    [[maybe_unused]] ssize_t n = ::write(p[1], m.data(), m.size());
    ::_exit(st ? 0 : 1);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) == 2) return "could not become nobody";
  return WEXITSTATUS(ws) == 0 ? "" : out.empty() ? "failed" : out;
}

TEST_F(RemoveAllTest, AnEmptyDirectoryThatCannotBeListedIsStillRemoved) {
  fs::create_directories(Path("tree/sealed"));
  ASSERT_EQ(::chmod(Path("tree/sealed").c_str(), 0), 0);
  std::string failed;
  if (::geteuid() == 0) {
    // Root lists every directory: the removal runs as nobody, owning the tree.
    for (const std::string& p : {dir_, Path("tree"), Path("tree/sealed")}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
    failed = RemoveAllAsNobody(Path("tree"));
  } else {
    auto st = RemoveAll(Path("tree"));
    if (!st) failed = st.error().Message();
  }
  ::chmod(Path("tree/sealed").c_str(), 0755);  // lets TearDown clean up after a failure
  EXPECT_EQ(failed, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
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
}  // namespace safefile::detail
