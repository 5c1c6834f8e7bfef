#include "safefile/safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/syserr.h"
#include "safefile/sys.h"

namespace safefile {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kTempPattern[] = R"(\.sf-[a-z2-7]{16}\.tmp)";

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "safefile_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in dir (not recursive), to catch stray temporary files.
  std::set<std::string> Entries(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  std::string dir_;
  mode_t old_umask_ = ::umask(022);
};

TEST_F(SafeFileTest, WriteFileReplacesContentAndModeOfAnExistingTarget) {
  const struct {
    std::vector<Option> opts;
    mode_t umask;
    mode_t want;
  } cases[] = {
      {{}, 022, 0600},
      {{WithPerm(0640)}, 022, 0640},
      {{WithPerm(0644), WithPerm(0640)}, 022, 0640},  // the later option wins
      {{WithPerm(0644)}, 077, 0600},                  // the umask applies
  };
  for (const auto& c : cases) {
    ::umask(c.umask);
    const std::string target = Path("state.json");
    Put(target, "old content", 0644);
    ASSERT_TRUE(WriteFile(target, "new", std::span<const Option>(c.opts)));
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(ModeOf(target), c.want);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"state.json"});
  }
}

TEST_F(SafeFileTest, ZeroBytesGiveAnEmptyFile) {
  ASSERT_TRUE(WriteFile(Path("empty"), ""));
  EXPECT_TRUE(fs::is_regular_file(Path("empty")));
  EXPECT_EQ(fs::file_size(Path("empty")), 0u);
}

TEST_F(SafeFileTest, AMissingDirectoryFailsAtTheOpenAndIsNotCreated) {
  auto st = WriteFile(Path("missing/state.json"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsErrno(st.error(), ENOENT));
  EXPECT_THAT(st.error().Message(), MatchesRegex("open " + Path("missing/") + kTempPattern +
                                                 ": no such file or directory"));
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(SafeFileTest, ASymlinkAtTheTargetIsReplacedAndWhatItPointedToIsKept) {
  Put(Path("real"), "keep me");
  fs::create_symlink(Path("real"), Path("link"));
  ASSERT_TRUE(WriteFile(Path("link"), "new"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("link"))));
  EXPECT_EQ(Read(Path("link")), "new");
  EXPECT_EQ(Read(Path("real")), "keep me");
}

TEST_F(SafeFileTest, ADirectoryAtTheTargetFailsAndIsLeftAlone) {
  fs::create_directories(Path("target/sub"));
  Put(Path("target/sub/f"), "keep");
  auto st = WriteFile(Path("target"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "destination path " + Path("target") + " exists as a directory");
  EXPECT_EQ(Read(Path("target/sub/f")), "keep");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"target"});
}

Option DeleteIfExists() {
  return [](WriteFileOpts& o) { o.DeleteIfExists = true; };
}

TEST_F(SafeFileTest, DeleteIfExistsPutsTheFileWhereTheDirectoryWas) {
  fs::create_directories(Path("target/sub"));
  Put(Path("target/sub/f"), "old");
  ASSERT_TRUE(WriteFile(Path("target"), "new", DeleteIfExists()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("target"))));
  EXPECT_EQ(Read(Path("target")), "new");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"target"});
}

TEST_F(SafeFileTest, ALinkToADirectoryIsReplacedWithoutDeletingThroughIt) {
  fs::create_directories(Path("elsewhere/sub"));
  Put(Path("elsewhere/sub/data"), "precious");
  fs::create_directory_symlink(Path("elsewhere"), Path("link"));

  // Without DeleteIfExists the link counts as the directory it names.
  auto st = WriteFile(Path("link"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "destination path " + Path("link") + " exists as a directory");
  EXPECT_TRUE(fs::is_symlink(Path("link")));

  ASSERT_TRUE(WriteFile(Path("link"), "new", DeleteIfExists()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("link"))));
  EXPECT_EQ(Read(Path("link")), "new");
  EXPECT_EQ(Read(Path("elsewhere/sub/data")), "precious");
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"elsewhere", "link"}));
}

TEST_F(SafeFileTest, DeleteIfExistsKeepsTheDirectoryWhenTheRenameFails) {
  const std::string target = Path("target");
  struct {
    const char* name;
    int fail_first;  // renames onto the target to fail, counted from the first
    bool fail_all;
  } cases[] = {{"moving the directory aside", 0, true}, {"putting the file in place", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(Path("target/sub"));
    Put(Path("target/sub/keep"), "precious");
    int onto_target = 0;
    detail::ScopedSys sys({.rename = [&](const char* from, const char* to) {
      const bool fail = c.fail_all || (to == target && ++onto_target <= c.fail_first);
      if (fail) {
        errno = EACCES;
        return -1;
      }
      return ::rename(from, to);
    }});
    auto st = WriteFile(target, "new", DeleteIfExists());
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::IsErrno(st.error(), EACCES)) << st.error().Message();
    EXPECT_EQ(Read(Path("target/sub/keep")), "precious");
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"target"});
  }
}

TEST_F(SafeFileTest, DeleteIfExistsNeverRemovesADirectoryTheRenameCannotReplace) {
  fs::create_directories(Path("d/sub"));
  Put(Path("d/sub/f"), "keep");
  for (const std::string& target : {Path("d/sub/.."), Path("d/sub/."), Path("d/sub/")}) {
    auto st = WriteFile(target, "x", DeleteIfExists());
    ASSERT_FALSE(st) << target;
    EXPECT_THAT(st.error().Message(), StartsWith("rename ")) << target;
  }
  EXPECT_EQ(Read(Path("d/sub/f")), "keep");
  EXPECT_EQ(Entries(Path("d")), std::set<std::string>{"sub"});
  EXPECT_EQ(Entries(Path("d/sub")), std::set<std::string>{"f"});
}

TEST_F(SafeFileTest, TheFileIsAnOrdinaryReadWriteFileUntilCommit) {
  auto f = Create(Path("t"), WithPerm(0640));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->OrigName(), Path("t"));
  EXPECT_THAT(f->TempName(), MatchesRegex(Path("") + kTempPattern));
  EXPECT_FALSE(fs::exists(Path("t")));

  ASSERT_EQ(f->Write("hello world"), 11u);
  ASSERT_TRUE(f->Truncate(5));
  ASSERT_EQ(f->Seek(1, SEEK_SET), 1);
  char buf[16];
  ASSERT_EQ(f->Read(buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_EQ(f->Read(buf), 0u);  // end of file
  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 5);
  EXPECT_EQ(st->st_mode & 0777, 0640u);
  ASSERT_TRUE(f->Sync());

  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(Read(Path("t")), "hello");
  auto w = f->Write("more");
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), errors::ErrClosed()));
}

TEST_F(SafeFileTest, CommitTwiceFailsAndCloseAfterCommitNeverDoes) {
  auto f = Create(Path("t"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Commit());
  auto again = f->Commit();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrAlreadyCommitted()));
  EXPECT_EQ(again.error().Message(), "file already committed");
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(fs::exists(Path("t")));
}

TEST_F(SafeFileTest, CloseWithoutCommitDiscardsAndThenFailsWithInvalidArgument) {
  Put(Path("t"), "old");
  auto f = Create(Path("t"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("new"));
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"t"});
  EXPECT_EQ(Read(Path("t")), "old");

  auto second = f->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::IsErrno(second.error(), EINVAL));
  EXPECT_EQ(second.error().Message(), "invalid argument");
  auto commit = f->Commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Message(), "sync " + f->TempName() + ": file already closed");
}

TEST_F(SafeFileTest, AFailedDirectoryCheckCanBeRetriedOrClosed) {
  fs::create_directory(Path("t"));
  auto f = Create(Path("t"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("new"));
  ASSERT_FALSE(f->Commit());
  fs::remove(Path("t"));
  ASSERT_TRUE(f->Commit());  // the retry skips the sync and close already done
  EXPECT_EQ(Read(Path("t")), "new");

  fs::create_directory(Path("u"));
  auto g = Create(Path("u"));
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->Commit());
  auto closed = g->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "close " + g->TempName() + ": file already closed");
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"t", "u"}));
}

TEST_F(SafeFileTest, AFailedRenameCanBeRetriedOrClosed) {
  int fail_renames = 2;
  detail::ScopedSys sys({.rename = [&](const char* from, const char* to) {
    if (fail_renames-- > 0) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  }});
  auto f = Create(Path("t"));
  ASSERT_TRUE(f);
  auto st = f->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "rename " + f->TempName() + " " + Path("t") + ": invalid cross-device link");
  ASSERT_FALSE(f->Commit());
  ASSERT_TRUE(f->Commit());
  EXPECT_TRUE(fs::exists(Path("t")));

  fail_renames = 1;
  auto g = Create(Path("u"));
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->Commit());
  EXPECT_TRUE(g->Close());  // the handle was closed by Commit: only the removal counts
  EXPECT_FALSE(g->Close());
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"t"});
}

// Every step of WriteFile that can fail leaves the target as it was and no
// temporary file behind, and its error is the result.
TEST_F(SafeFileTest, WriteFileFailuresLeaveTheTargetAndNoTemporaryFile) {
  auto fail_with_eio = [](auto&&...) {
    errno = EIO;
    return -1;
  };
  const struct {
    const char* step;
    detail::Sys sys;
    const char* want;  // message after "<op> <temp>"
  } cases[] = {
      {"write",
       {.write = [&](int, const void*, size_t) -> ssize_t { return fail_with_eio(); }},
       "write"},
      {"sync", {.fsync = [&](int) { return fail_with_eio(); }}, "sync"},
      {"close",
       {.close =
            [&](int fd) {
              ::close(fd);  // the descriptor is gone even when close fails
              return fail_with_eio();
            }},
       "close"},
      {"rename", {.rename = [&](const char*, const char*) { return fail_with_eio(); }}, "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Put(Path("t"), "old", 0644);
    detail::ScopedSys sys(c.sys);
    auto st = WriteFile(Path("t"), "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::IsErrno(st.error(), EIO));
    EXPECT_THAT(st.error().Message(), MatchesRegex(std::string(c.want) + " " + Path("") +
                                                   kTempPattern + ".*: input/output error"));
    EXPECT_EQ(Read(Path("t")), "old");
    EXPECT_EQ(ModeOf(Path("t")), 0644u);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"t"});
  }
}

TEST_F(SafeFileTest, ASyncInterruptedByASignalIsRetried) {
  int interruptions = 2;
  detail::ScopedSys sys({.fsync = [&](int fd) {
    if (interruptions-- > 0) {
      errno = EINTR;
      return -1;
    }
    return ::fsync(fd);
  }});
  ASSERT_TRUE(WriteFile(Path("t"), "new"));
  EXPECT_EQ(interruptions, -1);
  EXPECT_EQ(Read(Path("t")), "new");
}

// Makes every random draw the same, so the temporary name is known.
detail::Sys FixedRandom(int* draws) {
  return {.random_bytes = [draws](std::span<unsigned char> buf) -> errors::Status {
    ++*draws;
    std::fill(buf.begin(), buf.end(), 0);
    return {};
  }};
}

TEST_F(SafeFileTest, AnExistingTemporaryNameIsRetriedUpTo1000Times) {
  const std::string taken = Path(".sf-aaaaaaaaaaaaaaaa.tmp");  // ten zero bytes
  Put(taken, "someone else's");
  int draws = 0;
  {
    detail::ScopedSys sys(FixedRandom(&draws));
    auto st = WriteFile(Path("t"), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "failed to create temporary file after 1000 attempts: " + Path("t"));
  }
  EXPECT_EQ(draws, 1000);
  EXPECT_EQ(Read(taken), "someone else's");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{".sf-aaaaaaaaaaaaaaaa.tmp"});

  // One taken name only costs another draw.
  int calls = 0;
  detail::ScopedSys sys({.random_bytes = [&](std::span<unsigned char> buf) -> errors::Status {
    std::fill(buf.begin(), buf.end(), static_cast<unsigned char>(calls++ == 0 ? 0 : 0xff));
    return {};
  }});
  ASSERT_TRUE(WriteFile(Path("t"), "x"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Read(Path("t")), "x");
}

// Writers killed between creating and renaming their temporary file left it
// for ever; the next write in that folder removes the old ones of ours and
// nothing else.
TEST_F(SafeFileTest, AWriteRemovesOldTemporaryFilesLeftByKilledWriters) {
  ASSERT_EQ(::mkdir(Path("other").c_str(), 0700), 0);
  Put(Path("outside"), "kept");
  const auto age = [&](const std::string& name, std::chrono::seconds ago) {
    const struct timespec t = {::time(nullptr) - ago.count(), 0};
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  const auto hour = std::chrono::hours(1);
  struct Case {
    std::string name;
    enum { kFile, kDir, kLink, kForeign } kind;
    std::chrono::seconds ago;
    bool removed;
  } cases[] = {
      {".sf-aaaaaaaaaaaaaaaa.tmp", Case::kFile, hour, true},
      {".sf-bbbbbbbbbbbbbbbb.tmp", Case::kFile, std::chrono::minutes(2), false},
      {".sf-cccccccccccccccc.tmp", Case::kDir, hour, false},
      {".sf-dddddddddddddddd.tmp", Case::kLink, hour, false},
      {".sf-eeeeeeeeeeeeeeee.tmp", Case::kForeign, hour, false},
      {".sf-short.tmp", Case::kFile, hour, false},
      {".sf-EEEEEEEEEEEEEEEE.tmp", Case::kFile, hour, false},
      {"x.sf-ffffffffffffffff.tmp", Case::kFile, hour, false},
      {"other/.sf-gggggggggggggggg.tmp", Case::kFile, hour, false},
  };
  for (const Case& c : cases) {
    switch (c.kind) {
      case Case::kDir:
        ASSERT_EQ(::mkdir(Path(c.name).c_str(), 0700), 0);
        break;
      case Case::kLink:
        ASSERT_EQ(::symlink(Path("outside").c_str(), Path(c.name).c_str()), 0);
        break;
      case Case::kFile:
      case Case::kForeign:
        Put(Path(c.name), "left", 0600);
        break;
    }
    if (c.kind == Case::kForeign && ::chown(Path(c.name).c_str(), 4242, 4242) != 0) continue;
    age(c.name, c.ago);
  }
  age("outside", hour);

  ASSERT_TRUE(WriteFile(Path("t"), "x"));
  for (const Case& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat(Path(c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(Read(Path("outside")), "kept");
  EXPECT_EQ(Read(Path("t")), "x");
}

TEST_F(SafeFileTest, CreateStopsOnADoneContextOrABrokenRandomSource) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto f = CreateWithContext(c, Path("t"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), ctx::Canceled()));

  const errors::Error broken = errors::New("no entropy");
  detail::ScopedSys sys({.random_bytes = [&](std::span<unsigned char>) -> errors::Status {
    return errors::Fail(broken);
  }});
  auto g = Create(Path("t"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(errors::Is(g.error(), broken));
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(SafeFileTest, AnEmptyTargetOrTheRootIsRefusedWithInvalidArgument) {
  for (const char* target : {"", "/"}) {
    auto st = WriteFile(target, "x");
    ASSERT_FALSE(st) << '"' << target << '"';
    EXPECT_TRUE(errors::IsErrno(st.error(), EINVAL)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "invalid argument");
  }
}

TEST_F(SafeFileTest, DroppingAnUncommittedFileRemovesItsTemporaryFile) {
  {
    auto f = Create(Path("t"));
    ASSERT_TRUE(f);
    File moved = std::move(*f);
    ASSERT_TRUE(moved.Write("x"));
  }
  EXPECT_TRUE(Entries(dir_).empty());
}

// Readers of a target that several threads replace at once see one whole
// version every time, never a mix or a short file.
TEST_F(SafeFileTest, ConcurrentWritersNeverExposeAPartialFile) {
  constexpr size_t kSize = 256 * 1024;
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  const std::string target = Path("t");
  ASSERT_TRUE(WriteFile(target, std::string(kSize, 'a')));

  std::atomic<int> writers_left{kWriters};
  std::atomic<int> bad_reads{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        const std::string content(kSize, static_cast<char>('b' + w));
        for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(WriteFile(target, content));
        --writers_left;
      });
    }
    threads.emplace_back([&] {
      while (writers_left > 0) {
        const std::string got = Read(target);
        if (got.size() != kSize || got.find_first_not_of(got[0]) != std::string::npos) {
          ++bad_reads;
        }
      }
    });
  }
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"t"});
}

}  // namespace
}  // namespace safefile
