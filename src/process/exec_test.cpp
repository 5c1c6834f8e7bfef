// Exec replaces the calling program, so its success is observed from outside:
// the test binary starts itself with VDK_PROCESS_EXEC_HELPER set, and before
// GoogleTest even runs, that copy calls Exec with the command the variables
// describe. If Exec returns, the copy prints the error and exits 42.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ctx/ctx.h"
#include "gtest/gtest.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace process {
namespace {

constexpr char kHelperVar[] = "VDK_PROCESS_EXEC_HELPER";  // the program to exec
constexpr char kArgsVar[] = "VDK_PROCESS_EXEC_ARGS";      // its arguments, '\x1f'-separated
constexpr int kExecFailed = 42;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (!s.empty()) {
    size_t end = s.find('\x1f', start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

[[maybe_unused]] const bool kHelperRan = [] {
  const char* name = std::getenv(kHelperVar);
  if (name == nullptr) return false;
  Command c;
  c.name = name;
  const char* args = std::getenv(kArgsVar);
  if (args != nullptr) c.args = Split(args);
  c.UnsetEnv(kHelperVar).UnsetEnv(kArgsVar).SetEnv("VDK_EXEC_SEEN", "yes");
  auto st = Exec(c);
  std::string msg = st ? "Exec returned without an error\n" : st.error().Message() + "\n";
  [[maybe_unused]] ssize_t n = ::write(1, msg.data(), msg.size());
  std::_Exit(kExecFailed);
}();

Command Helper(const std::string& program, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? "\x1f" : "") + args[i];
  Command c;
  c.name = std::filesystem::read_symlink("/proc/self/exe").string();
  c.SetEnv(kHelperVar, program).SetEnv(kArgsVar, joined);
  c.stdout_sink = Sink::Capture();
  c.stderr_sink = Sink::Capture();
  return c;
}

TEST(Exec, ReplacesTheProgramInPlace) {
  auto p = Start(ctx::Background(),
                 Helper("sh", {"-c", "echo \"$$|$1|$VDK_EXEC_SEEN|${VDK_PROCESS_EXEC_ARGS-gone}\"",
                               "sh", "a b"}));
  ASSERT_TRUE(p) << p.error().Message();
  const pid_t pid = p->Pid();
  auto r = p->Wait();
  ASSERT_TRUE(r) << r.error().Message();
  // Same pid: the test binary became the shell, it did not start one.
  EXPECT_EQ(r->out, std::to_string(pid) + "|a b|yes|gone\n");
}

TEST(Exec, FailureReturnsAnErrorToTheCaller) {
  auto r = process::Run(ctx::Background(), Helper("vdk-no-such-program", {}));
  ASSERT_FALSE(r);
  auto ee = errors::As<ExitError>(r.error());
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->status.code, kExecFailed);
  EXPECT_EQ(ee->out, "exec: \"vdk-no-such-program\": executable file not found in $PATH\n");
}

TEST(Exec, FailsInProcessWithoutChangingIt) {
  vdktest::TempDir dir;
  const auto before = std::filesystem::current_path();
  Command c;
  c.name = (dir.Path() / "missing").string();
  c.dir = dir.Path().string();
  auto st = Exec(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotFound()));
  EXPECT_EQ(std::filesystem::current_path(), before);

  // A file that is there but no program: execve itself fails, after the
  // directory change, which is undone.
  vdktest::WriteFile(dir.Path() / "sub" / "junk", "not a program\n", 0755);
  c.name = "./junk";
  c.dir = (dir.Path() / "sub").string();
  st = Exec(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exec ./junk: exec format error");
  EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace process
