// Finding programs: the search path, what is not found or not runnable, and
// the environment helpers that decide which PATH a child's lookup uses.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ctx/ctx.h"
#include "gtest/gtest.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace process {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStub = "#!/bin/sh\necho \"$0\" \"$@\"\n";

class LookPathTest : public ::testing::Test {
 protected:
  // Two PATH directories: a/ and b/.
  fs::path A() const { return dir_.Path() / "a"; }
  fs::path B() const { return dir_.Path() / "b"; }
  void SetUp() override {
    fs::create_directories(A());
    fs::create_directories(B());
  }
  std::string Both() const { return A().string() + ":" + B().string(); }

  vdktest::TempDir dir_;
};

TEST_F(LookPathTest, FindsProgramOnTheChildsPath) {
  vdktest::WriteFile(B() / "vdk-stub", kStub, 0755);
  Command c;
  c.name = "vdk-stub";
  c.args = {"x y"};
  c.SetEnv("PATH", Both());
  c.stdout_sink = Sink::Capture();
  auto r = process::Run(ctx::Background(), c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, (B() / "vdk-stub").string() + " x y\n");

  // Without a PATH of the child's own, this process's PATH is searched.
  vdktest::ScopedEnv path("PATH", Both());
  auto found = LookPath("vdk-stub");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (B() / "vdk-stub").string());
  Command explicit_env;
  explicit_env.name = "vdk-stub";
  explicit_env.env = std::vector<std::string>{"ONLY=1"};
  EXPECT_TRUE(process::Run(ctx::Background(), explicit_env));
}

TEST_F(LookPathTest, SkipsWhatCannotRunLikeExecvp) {
  vdktest::WriteFile(A() / "vdk-stub", kStub, 0644);  // not executable
  fs::create_directories(A() / "vdk-dir");            // a directory of that name
  vdktest::WriteFile(B() / "vdk-stub", kStub, 0755);
  vdktest::WriteFile(B() / "vdk-dir", kStub, 0755);
  vdktest::ScopedEnv path("PATH", Both());
  EXPECT_EQ(LookPath("vdk-stub").value_or(""), (B() / "vdk-stub").string());
  EXPECT_EQ(LookPath("vdk-dir").value_or(""), (B() / "vdk-dir").string());
}

TEST_F(LookPathTest, NotFoundAndPermissionDenied) {
  vdktest::WriteFile(A() / "vdk-noexec", kStub, 0644);
  vdktest::ScopedEnv path("PATH", Both());

  auto missing = LookPath("vdk-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"vdk-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound()));

  Command c;
  c.name = "vdk-noexec";
  auto denied = Start(ctx::Background(), c);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "exec: \"vdk-noexec\": permission denied");
  EXPECT_TRUE(errors::Is(denied.error(), ErrPermission()));

  c.name = (A() / "vdk-noexec").string();
  denied = Start(ctx::Background(), c);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(errors::Is(denied.error(), ErrPermission()));

  c.name = (A() / "vdk-missing").string();
  auto gone = Start(ctx::Background(), c);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "exec: \"" + c.name + "\": stat " + c.name + ": no such file or directory");
  EXPECT_TRUE(errors::Is(gone.error(), ErrNotFound()));
}

TEST_F(LookPathTest, ExecFailureIsAStartErrorNotAnExitCode) {
  vdktest::WriteFile(A() / "vdk-garbage",
                     std::string("\x7f"
                                 "ELF garbage",
                                 12),
                     0755);
  Command c;
  c.name = (A() / "vdk-garbage").string();
  auto r = Start(ctx::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fork/exec " + c.name + ": exec format error");
}

TEST_F(LookPathTest, RefusesProgramsFoundThroughRelativeEntries) {
  vdktest::WriteFile(A() / "vdk-stub", kStub, 0755);
  const std::string relative = fs::relative(A(), fs::current_path()).string();
  ASSERT_NE(relative[0], '/');
  for (const std::string& p : {relative, relative + ":" + B().string()}) {
    vdktest::ScopedEnv path("PATH", p);
    auto r = LookPath("vdk-stub");
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(errors::Is(r.error(), ErrDot()));
    EXPECT_EQ(r.error().Message(),
              "exec: \"vdk-stub\": cannot run executable found relative to current directory");
  }
  // An empty entry means the current directory.
  vdktest::ScopedEnv path("PATH", ":" + B().string());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(A().c_str()), 0);
  auto r = LookPath("vdk-stub");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrDot()));
}

TEST(Env, Helpers) {
  std::vector<std::string> env = {"A=1", "B=2", "A=3", "C"};
  EXPECT_EQ(LookupEnv(env, "A"), "3");
  EXPECT_EQ(LookupEnv(env, "C"), std::nullopt);  // no '=': not a variable
  EXPECT_EQ(LookupEnv(env, "D"), std::nullopt);
  SetEnv(env, "A", "x=y");
  EXPECT_EQ(env, (std::vector<std::string>{"B=2", "C", "A=x=y"}));
  UnsetEnv(env, "B");
  UnsetEnv(env, "missing");
  EXPECT_EQ(env, (std::vector<std::string>{"C", "A=x=y"}));
  SetEnv(env, "E", "");
  EXPECT_EQ(LookupEnv(env, "E"), "");
}

}  // namespace
}  // namespace process
