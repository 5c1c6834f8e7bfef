#include "filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/syserr.h"
#include "testing/temp_dir.h"

namespace filelock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bound for waits on another thread or process; only reached on failure.
constexpr auto kGenerous = seconds(30);

class FileLockTest : public ::testing::Test {
 protected:
  std::string LockPath() const { return (dir_.Path() / "state.lockfile").string(); }

  vdktest::TempDir dir_;
};

TEST_F(FileLockTest, TryFailsWhileHeldAndSucceedsAfterRelease) {
  auto held = TryAcquire(LockPath(), Mode::kExclusive);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  EXPECT_TRUE(held->Held());
  EXPECT_EQ(held->Path(), LockPath());

  auto second = TryAcquire(LockPath(), Mode::kExclusive);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), ErrLocked()));
  EXPECT_EQ(second.error().Message(), "file is locked");
  EXPECT_TRUE(errors::Is(TryAcquire(LockPath(), Mode::kShared).error(), ErrLocked()));

  ASSERT_TRUE(held->Unlock().has_value());
  EXPECT_FALSE(held->Held());
  EXPECT_TRUE(held->Unlock().has_value());  // nothing held: not an error
  EXPECT_TRUE(TryAcquire(LockPath(), Mode::kExclusive).has_value());
}

TEST_F(FileLockTest, DestroyingOrMovingOverALockReleasesIt) {
  {
    auto held = Acquire(ctx::Background(), LockPath(), Mode::kExclusive);
    ASSERT_TRUE(held.has_value());
    Lock moved = std::move(*held);
    EXPECT_FALSE(held->Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(TryAcquire(LockPath(), Mode::kExclusive).has_value());
  }
  auto a = TryAcquire(LockPath(), Mode::kExclusive);
  ASSERT_TRUE(a.has_value());
  *a = Lock();  // assignment releases what a held
  EXPECT_TRUE(TryAcquire(LockPath(), Mode::kExclusive).has_value());
}

TEST_F(FileLockTest, SharedLocksCoexistButExcludeAnExclusiveOne) {
  auto s1 = TryAcquire(LockPath(), Mode::kShared);
  auto s2 = TryAcquire(LockPath(), Mode::kShared);
  ASSERT_TRUE(s1.has_value());
  ASSERT_TRUE(s2.has_value());
  EXPECT_TRUE(errors::Is(TryAcquire(LockPath(), Mode::kExclusive).error(), ErrLocked()));
  ASSERT_TRUE(s1->Unlock().has_value());
  EXPECT_TRUE(errors::Is(TryAcquire(LockPath(), Mode::kExclusive).error(), ErrLocked()));
  ASSERT_TRUE(s2->Unlock().has_value());

  auto ex = TryAcquire(LockPath(), Mode::kExclusive);
  ASSERT_TRUE(ex.has_value());
  EXPECT_TRUE(errors::Is(TryAcquire(LockPath(), Mode::kShared).error(), ErrLocked()));
}

TEST_F(FileLockTest, LockFileIsCreatedPrivateAndOutlivesTheLock) {
  const mode_t old_umask = ::umask(0);  // the 0600 must come from us, not the umask
  auto lock = Acquire(ctx::Background(), LockPath(), Mode::kShared);
  ::umask(old_umask);
  ASSERT_TRUE(lock.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(lock->Unlock().has_value());
  EXPECT_EQ(::stat(LockPath().c_str(), &st), 0);
}

TEST_F(FileLockTest, ExistingContentIsLeftAlone) {
  std::ofstream(LockPath()) << "keep";
  ASSERT_TRUE(Acquire(ctx::Background(), LockPath(), Mode::kExclusive).has_value());
  std::ifstream in(LockPath());
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(FileLockTest, TryAcquireExistingNeverCreatesTheFile) {
  auto missing = TryAcquireExisting(LockPath(), Mode::kExclusive);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT)) << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(LockPath()));

  auto shared = TryAcquire(LockPath(), Mode::kShared);
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(errors::Is(TryAcquireExisting(LockPath(), Mode::kExclusive).error(), ErrLocked()));
  ASSERT_TRUE(shared->Unlock());
  EXPECT_TRUE(TryAcquireExisting(LockPath(), Mode::kExclusive).has_value());
}

TEST_F(FileLockTest, ADirectoryIsLockedAsItself) {
  const std::string dir = (dir_.Path() / "store").string();
  std::filesystem::create_directory(dir);
  auto held = TryAcquire(dir, Mode::kExclusive);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  auto other = TryAcquire(dir, Mode::kShared);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(errors::Is(other.error(), ErrLocked()));
  ASSERT_TRUE(held->Unlock());
  EXPECT_TRUE(TryAcquire(dir, Mode::kShared).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// Something other than a regular file at a lock file's name is refused at
// once, never waited on, never followed and never replaced.
TEST_F(FileLockTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  const std::filesystem::path d = dir_.Path();
  std::ofstream(d / "target") << "someone else's";
  const std::string fifo = (d / "fifo.lock").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(d / "target", d / "link.lock");
  std::filesystem::create_symlink(d / "missing", d / "dangling.lock");
  std::filesystem::create_symlink(fifo, d / "to-fifo.lock");
  std::filesystem::create_symlink("/dev/null", d / "device.lock");
  const std::pair<const char*, std::function<errors::Result<Lock>(const std::string&)>> ways[] = {
      {"TryAcquire", [](const std::string& p) { return TryAcquire(p, Mode::kShared); }},
      {"TryAcquireExisting",
       [](const std::string& p) { return TryAcquireExisting(p, Mode::kExclusive); }},
      {"Acquire",
       [](const std::string& p) { return Acquire(ctx::Background(), p, Mode::kExclusive); }},
  };
  for (const char* name :
       {"fifo.lock", "link.lock", "dangling.lock", "to-fifo.lock", "device.lock"}) {
    const std::string path = (d / name).string();
    for (const auto& [how, take] : ways) {
      SCOPED_TRACE(std::string(name) + " by " + how);
      auto got = std::async(std::launch::async, take, path);
      if (got.wait_for(kGenerous) != std::future_status::ready) {
        // Let the hung open go, so the test fails instead of hanging.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        ADD_FAILURE() << "the lock's open blocked";
      }
      auto lock = got.get();
      ASSERT_FALSE(lock.has_value());
      EXPECT_TRUE(errors::Is(lock.error(), ErrNotALockFile())) << lock.error().Message();
      EXPECT_EQ(lock.error().Message(), "lock file " + path + ": not a regular file");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(d / "missing"));
  std::ifstream in(d / "target");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "someone else's");

  // A link to a directory locks the directory, as the directory itself does.
  std::filesystem::create_directory(d / "store");
  std::filesystem::create_directory_symlink(d / "store", d / "store-link");
  auto through = TryAcquire((d / "store-link").string(), Mode::kExclusive);
  ASSERT_TRUE(through.has_value()) << through.error().Message();
  EXPECT_TRUE(errors::Is(TryAcquire((d / "store").string(), Mode::kShared).error(), ErrLocked()));
}

// Holders that remove the lock file before they let go, as the stores'
// sweeps do, beside holders that keep it and shared holders that try to
// remove it too (and are refused): whoever then takes the lock holds the
// file the name names, so an exclusive holder still excludes everyone.
TEST_F(FileLockTest, ALockFileRemovedByItsHolderNeverLetsTwoHoldersIn) {
  struct Role {
    const char* name;
    Mode mode;
    bool removes;  // tries Remove before letting go
  };
  const Role roles[] = {{"exclusive, removing", Mode::kExclusive, true},
                        {"exclusive, keeping", Mode::kExclusive, false},
                        {"shared, trying to remove", Mode::kShared, true},
                        {"shared, keeping", Mode::kShared, false}};
  constexpr int kThreadsPerRole = 2, kRounds = 300;
  const std::string refused = "remove " + LockPath() + ": lock held shared, not exclusive";
  // Each holder counts itself in, then looks for the holders it excludes:
  // of two that overlap, at least one sees the other.
  std::atomic<int> exclusive{0}, shared{0}, overlaps{0}, failures{0};
  std::mutex mu;
  std::vector<std::string> errors_seen;
  std::vector<std::jthread> threads;
  for (const Role& role : roles) {
    for (int t = 0; t < kThreadsPerRole; ++t) {
      threads.emplace_back([&, role] {
        auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kGenerous);
        for (int i = 0; i < kRounds; ++i) {
          // Tried every millisecond, without the backing off of Acquire:
          // the holders meet more often.
          auto lock = AcquireContext(c, LockPath(), role.mode, milliseconds(1));
          if (!lock) {
            std::lock_guard g(mu);
            errors_seen.push_back(std::string(role.name) + ": " + lock.error().Message());
            return;
          }
          if (role.mode == Mode::kExclusive) {
            if (exclusive.fetch_add(1) != 0 || shared.load() != 0) ++overlaps;
          } else {
            shared.fetch_add(1);
            if (exclusive.load() != 0) ++overlaps;
          }
          std::this_thread::yield();
          (role.mode == Mode::kExclusive ? exclusive : shared).fetch_sub(1);
          if (!role.removes) continue;
          auto removed = lock->Remove();
          const bool as_due = role.mode == Mode::kExclusive
                                  ? bool(removed)
                                  : !removed && removed.error().Message() == refused;
          if (!as_due) ++failures;
        }
      });
    }
  }
  threads.clear();
  EXPECT_TRUE(errors_seen.empty()) << errors_seen.front();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

// A holder's removal takes the name only while it still names the file
// held: a name gone, replaced since, or turned into a link (even one to the
// held file) is someone else's and stays as it is. A shared holder removes
// nothing: the other shared holders keep the file, and an exclusive taker
// of a new one at the name would hold it beside them.
TEST_F(FileLockTest, RemoveTakesTheNameOnlyWhileItNamesTheHeldFile) {
  namespace fs = std::filesystem;
  const fs::path other = dir_.Path() / "elsewhere";
  struct Case {
    const char* name;
    Mode mode;
    std::function<void()> meanwhile;
    bool kept;            // something stays at the name
    const char* refused;  // the error's text after "remove <path>: "; null: none
  };
  const Case cases[] = {
      {"the held file", Mode::kExclusive, [] {}, false, nullptr},
      {"gone already", Mode::kExclusive, [&] { fs::remove(LockPath()); }, false, nullptr},
      {"replaced since", Mode::kExclusive,
       [&] {
         fs::remove(LockPath());
         std::ofstream(LockPath()) << "another's";
       },
       true, nullptr},
      {"a link to the held file", Mode::kExclusive,
       [&] {
         fs::rename(LockPath(), other);
         fs::create_symlink(other, LockPath());
       },
       true, nullptr},
      {"the file held shared", Mode::kShared, [] {}, true, "lock held shared, not exclusive"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(LockPath());
    fs::remove(other);
    auto lock = TryAcquire(LockPath(), tc.mode);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    struct stat held {};
    ASSERT_EQ(::stat(LockPath().c_str(), &held), 0);
    tc.meanwhile();
    const auto before = fs::symlink_status(LockPath()).type();
    auto removed = lock->Remove();
    if (tc.refused) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().Message(), "remove " + LockPath() + ": " + tc.refused);
    } else {
      ASSERT_TRUE(removed) << removed.error().Message();
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(LockPath())), tc.kept);
    if (tc.kept) {
      EXPECT_EQ(fs::symlink_status(LockPath()).type(), before);
    }
    if (tc.refused) {
      // The very file held, and held still: an exclusive taker is kept out.
      struct stat now {};
      ASSERT_EQ(::stat(LockPath().c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, held.st_ino);
      EXPECT_TRUE(errors::Is(TryAcquire(LockPath(), Mode::kExclusive).error(), ErrLocked()));
    }
    // Still held: the lock goes only with Unlock.
    EXPECT_TRUE(lock->Held());
    ASSERT_TRUE(lock->Unlock());
  }
  // The name's new file is a lock of its own while the remover still holds
  // the removed one.
  fs::remove(LockPath());
  auto first = TryAcquire(LockPath(), Mode::kExclusive);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Remove());
  EXPECT_TRUE(TryAcquire(LockPath(), Mode::kExclusive).has_value());
}

TEST_F(FileLockTest, RemoveWithoutHoldingTheLockIsRefusedAndTouchesNothing) {
  Lock none;
  auto never = none.Remove();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(), "remove : lock not held");

  auto lock = TryAcquire(LockPath(), Mode::kExclusive);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->Unlock());
  auto after = lock->Remove();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "remove " + LockPath() + ": lock not held");
  EXPECT_TRUE(std::filesystem::exists(LockPath()));
}

TEST_F(FileLockTest, UnopenableLockFileIsASystemError) {
  const std::string path = (dir_.Path() / "missing" / "x.lock").string();
  for (bool wait : {true, false}) {
    auto lock = wait ? Acquire(ctx::Background(), path, Mode::kExclusive)
                     : TryAcquire(path, Mode::kExclusive);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().Message(), "open " + path + ": no such file or directory");
    EXPECT_TRUE(errors::IsErrno(lock.error(), ENOENT));
    EXPECT_FALSE(errors::Is(lock.error(), ErrLocked()));
  }
  auto lock = AcquireContext(ctx::Background(), path, Mode::kExclusive, milliseconds(1));
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(errors::IsErrno(lock.error(), ENOENT));
}

// A child process that holds an exclusive lock on path until release() or
// destruction closes its pipe; the destructor also reaps it, so a failed
// assertion leaves no process behind.
class LockingChild {
 public:
  explicit LockingChild(const std::string& path) {
    int to_child[2], to_parent[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(to_child[1]);
      ::close(to_parent[0]);
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      if (::write(to_parent[1], &c, 1) != 1) ::_exit(2);
      (void)::read(to_child[0], &c, 1);  // returns at EOF: the parent let go
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    release_fd_ = to_child[1];
    char c = 0;
    locked_ = pid_ > 0 && ::read(to_parent[0], &c, 1) == 1 && c == 'y';
    ::close(to_parent[0]);
  }
  ~LockingChild() { (void)Release(); }

  bool locked() const { return locked_; }

  // Lets the child exit and reaps it; true when it exited cleanly.
  bool Release() {
    if (release_fd_ >= 0) ::close(std::exchange(release_fd_, -1));
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t pid = std::exchange(pid_, -1);
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

TEST_F(FileLockTest, LockHeldByAnotherProcessConflictsUntilItExits) {
  LockingChild child(LockPath());
  ASSERT_TRUE(child.locked());
  EXPECT_TRUE(errors::Is(TryAcquire(LockPath(), Mode::kShared).error(), ErrLocked()));
  ASSERT_TRUE(child.Release());
  EXPECT_TRUE(TryAcquire(LockPath(), Mode::kExclusive).has_value());
}

// Sees the first failed try of a poller: each failed try opens and closes the
// lock file, which inotify reports, while a successful one keeps it open. So
// a test can act (release, cancel) exactly while a waiter is polling.
class FailedTryWatch {
 public:
  explicit FailedTryWatch(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
      ::close(std::exchange(fd_, -1));
    }
  }
  ~FailedTryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FailedTryWatch(const FailedTryWatch&) = delete;
  FailedTryWatch& operator=(const FailedTryWatch&) = delete;

  // True once a try has failed; false after kGenerous without one.
  bool Wait() {
    pollfd pfd{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&pfd, 1, static_cast<int>(milliseconds(kGenerous).count())) == 1;
  }

 private:
  int fd_;
};

// The two ways to wait for a lock, as the tests below drive them.
using Waiter = std::function<errors::Result<Lock>(const ctx::Context&, const std::string&)>;
const std::pair<const char*, Waiter> kWaiters[] = {
    {"Acquire", [](const ctx::Context& c,
                   const std::string& path) { return Acquire(c, path, Mode::kShared); }},
    {"AcquireContext",
     [](const ctx::Context& c, const std::string& path) {
       return AcquireContext(c, path, Mode::kShared, milliseconds(2));
     }},
};

// Runs wait on another thread while path is held exclusively, calls act
// once the waiter has failed a try (or after kGenerous), and returns what
// the waiter got.
errors::Result<Lock> WaitWhileHeld(const std::string& path, const ctx::Context& c,
                                   const Waiter& wait, const std::function<void(Lock&)>& act) {
  auto held = Acquire(ctx::Background(), path, Mode::kExclusive);
  EXPECT_TRUE(held.has_value());
  if (!held) return errors::Fail(held.error());
  FailedTryWatch watch(path);
  std::optional<errors::Result<Lock>> got;
  std::jthread waiter([&] { got = wait(c, path); });
  EXPECT_TRUE(watch.Wait()) << "the waiter never tried the lock";
  act(*held);
  waiter.join();
  return std::move(*got);
}

TEST_F(FileLockTest, WaitersTakeTheLockOnceTheHolderReleases) {
  for (const auto& [name, wait] : kWaiters) {
    SCOPED_TRACE(name);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kGenerous);
    auto got = WaitWhileHeld(LockPath(), c, wait,
                             [](Lock& held) { ASSERT_TRUE(held.Unlock().has_value()); });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->Held());
  }
}

TEST_F(FileLockTest, WaitersReturnTheContextErrorWhenItEnds) {
  for (const auto& [name, wait] : kWaiters) {
    SCOPED_TRACE(name);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    auto got = WaitWhileHeld(LockPath(), c, wait, [&cancel = cancel](Lock&) { cancel(); });
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), ctx::Canceled()));

    // A deadline ends the wait the same way.
    auto held = TryAcquire(LockPath(), Mode::kExclusive);
    ASSERT_TRUE(held.has_value());
    auto [timed, cancel_timed] = ctx::WithTimeout(ctx::Background(), milliseconds(30));
    auto r = wait(timed, LockPath());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded()));
  }
}

// A person waiting on another's lock learns which file it is, once, a
// second into the wait, however long the poll interval; a lock that is
// free says nothing.
TEST_F(FileLockTest, AWaitOnAHeldLockSaysOnceWhichFileItWaitsFor) {
  std::mutex mu;
  std::vector<std::string> told;
  std::promise<void> first;
  SetWaitNotice([&](const std::string& path) {
    std::lock_guard lock(mu);
    told.push_back(path);
    if (told.size() == 1) first.set_value();
  });
  struct Reset {
    ~Reset() { SetWaitNotice(nullptr); }
  } reset;
  std::vector<std::pair<const char*, Waiter>> waiters(std::begin(kWaiters), std::end(kWaiters));
  waiters.emplace_back("AcquireContext, polling every 3 s",
                       [](const ctx::Context& c, const std::string& path) {
                         return AcquireContext(c, path, Mode::kShared, seconds(3));
                       });
  for (const auto& [name, wait] : waiters) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(mu);
      told.clear();
      first = std::promise<void>();
    }
    auto said = first.get_future();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kGenerous);
    auto got = WaitWhileHeld(LockPath(), c, wait, [&](Lock& held) {
      EXPECT_EQ(said.wait_for(kGenerous), std::future_status::ready);
      // A few more tries while still held: still said only once.
      std::this_thread::sleep_for(milliseconds(200));
      ASSERT_TRUE(held.Unlock().has_value());
    });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::lock_guard lock(mu);
    EXPECT_EQ(told, std::vector<std::string>{LockPath()});
  }
  {
    std::lock_guard lock(mu);
    told.clear();
  }
  ASSERT_TRUE(Acquire(ctx::Background(), LockPath(), Mode::kExclusive).has_value());
  std::lock_guard lock(mu);
  EXPECT_TRUE(told.empty());
}

TEST_F(FileLockTest, AnEndedContextDoesNotTakeAFreeLock) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  for (const auto& [name, wait] : kWaiters) {
    auto r = wait(c, LockPath());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled())) << name;
  }
  EXPECT_TRUE(TryAcquire(LockPath(), Mode::kExclusive).has_value());
}

}  // namespace
}  // namespace filelock
