#include "testing/await_ready.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "build_paths.h"
#include "testing/temp_dir.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket that is bound but does not listen yet has its path: that is not
// ready, and a connection then would be refused. Ready once it listens.
TEST(AwaitReadyTest, ABoundSocketIsReadyOnlyOnceItListens) {
  TempDir dir;
  const fs::path path = dir.Path() / "peer.sock";
  EXPECT_FALSE(UnixSocketListens(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(UnixSocketListens(path));
  std::optional<process::Process> none;
  EXPECT_EQ(AwaitListeningOrExit(none, path, 0s), path.string() + " did not listen after 0s");
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(UnixSocketListens(path));
  EXPECT_EQ(AwaitListeningOrExit(none, path, 0s), "");
  ::close(fd);
  // A plain file is no socket.
  const fs::path file = dir.Path() / "file.sock";
  ::close(::creat(file.c_str(), 0600));
  EXPECT_FALSE(UnixSocketListens(file));
}

// A peer that ends before it is ready is the answer at once, with what it
// said; one that gets ready is waited for.
TEST(AwaitReadyTest, APeerThatEndsFirstIsToldAtOnceWithItsLastWords) {
  TempDir dir;
  const fs::path ready = dir.Path() / "ready";
  process::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "echo cannot listen >&2; exit 3"};
  cmd.stderr_sink = process::Sink::Capture();
  std::optional<process::Process> child;
  auto started = process::Start(ctx::Background(), cmd);
  ASSERT_TRUE(started) << started.error().Message();
  child.emplace(std::move(*started));
  const std::string why = AwaitPathOrExit(child, ready, 3600s);
  EXPECT_EQ(why,
            "it ended (exit status 3) before " + ready.string() + " was there: cannot listen\n");
  EXPECT_FALSE(child);

  cmd.args = {"-c", "touch \"$0\"; exec sleep 3600", ready.string()};
  started = process::Start(ctx::Background(), cmd);
  ASSERT_TRUE(started) << started.error().Message();
  child.emplace(std::move(*started));
  EXPECT_EQ(AwaitPathOrExit(child, ready, 3600s), "");
  EXPECT_TRUE(child);

  // A peer that ends without listening, though it made its socket's path.
  cmd.args = {"-c", "touch \"$0\"; echo no listen >&2; exit 4", (dir.Path() / "s.sock").string()};
  started = process::Start(ctx::Background(), cmd);
  ASSERT_TRUE(started) << started.error().Message();
  child.emplace(std::move(*started));
  EXPECT_EQ(AwaitListeningOrExit(child, dir.Path() / "s.sock", 3600s),
            "it ended (exit status 4) before " + (dir.Path() / "s.sock").string() +
                " listened: no listen\n");
}

// The slow-listen shim holds a ".sock" path bound and not listening (for an
// hour here, so nothing hangs on the clock); other paths listen at once.
TEST(AwaitReadyTest, TheSlowListenShimHoldsOnlySockPathsBetweenBindAndListen) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
  TempDir dir;
  auto peer = [&](const fs::path& path) {
    process::Command cmd;
    cmd.name = "/usr/bin/python3";
    cmd.args = {"-c",
                "import socket, sys, time\n"
                "s = socket.socket(socket.AF_UNIX)\n"
                "s.bind(sys.argv[1])\n"
                "s.listen()\n"
                "time.sleep(3600)\n",
                path.string()};
    cmd.SetEnv("LD_PRELOAD", VDK_SLOWLISTEN_SHIM);
    cmd.SetEnv("VDK_SLOWLISTEN_MS", "3600000");
    cmd.stderr_sink = process::Sink::Capture();
    std::optional<process::Process> child;
    auto started = process::Start(ctx::Background(), cmd);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) child.emplace(std::move(*started));
    return child;
  };
  const fs::path held = dir.Path() / "held.sock";
  auto slow = peer(held);
  ASSERT_EQ(AwaitPathOrExit(slow, held, 60s), "");
  EXPECT_FALSE(UnixSocketListens(held));
  const fs::path other = dir.Path() / "quick.sk";
  auto quick = peer(other);
  EXPECT_EQ(AwaitListeningOrExit(quick, other, 60s), "");
}

}  // namespace
}  // namespace vdktest
