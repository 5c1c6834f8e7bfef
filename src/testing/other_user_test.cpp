#include "testing/other_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = "import os\nprint(os.getuid())\n";

process::Command Python(const fs::path& script) {
  process::Command cmd;
  cmd.name = "/usr/bin/python3";
  cmd.args = {script.string()};
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  return cmd;
}

// A script in a folder only its owner may enter (a tree under root's home)
// is refused before anything runs, naming that folder; its copy in a folder
// of the test's own runs as the other user.
TEST(OtherUserTest, WhatItRunsComesFromWhereItCanReach) {
  if (std::string why = CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
  TempDir closed;  // 0700
  const fs::path tree = closed.Path() / "tree";
  fs::create_directory(tree);
  ASSERT_NO_FATAL_FAILURE(WriteFile(tree / "peer.py", kScript, 0644));

  const std::string why = CannotReachAsOtherUser(tree / "peer.py");
  EXPECT_EQ(why, closed.Path().string() + " is mode 0700, owned by uid " +
                     std::to_string(::geteuid()) + ": uid " + std::to_string(kOtherUid) +
                     " may not search it");
  auto refused = AsOtherUser(Python(tree / "peer.py"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "cannot run /usr/bin/python3 as uid " + std::to_string(kOtherUid) + ": " + why);

  TempDir open;
  auto staged = StageForOtherUser(open.Path(), tree / "peer.py");
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(CannotReachAsOtherUser(*staged), "");
  auto cmd = AsOtherUser(Python(*staged));
  ASSERT_TRUE(cmd) << cmd.error().Message();
  auto ran = process::Run(ctx::Background(), *cmd);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->out, std::to_string(kOtherUid) + "\n");

  // Staged into a folder the other user cannot reach, the copy is refused.
  EXPECT_FALSE(StageForOtherUser(tree, tree / "peer.py"));
}

}  // namespace
}  // namespace vdktest
