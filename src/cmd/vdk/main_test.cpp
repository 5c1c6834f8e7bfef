// Runs the built vdk program as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "build_paths.h"
#include "cmd/vdk/run_vdk.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/other_user.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace {

namespace fs = std::filesystem;
using vdktest::Ran;
using vdktest::RunVdk;

TEST(VdkMainTest, VersionFlagPrintsTheVersionLine) {
  vdktest::TempDir home;
  for (const char* flag : {"--version", "-v"}) {
    Ran r = RunVdk({flag}, home.Path().string());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "vdk version " + version::Text() + "\n");
  }
}

// A value of VDK_ALLOW_INSECURE_HTTP that is no truth value was logged
// where nothing showed it: it is said once, as the first line on standard
// error, and plain HTTP stays refused; a truth value is taken without a word.
TEST(VdkMainTest, AnUnexpectedAllowInsecureHTTPValueIsSaidOnceBeforeTheCommand) {
  vdktest::TempDir home;
  const vdktest::RefusingPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/";
  const std::string warning =
      " level=WARN msg=\"VDK_ALLOW_INSECURE_HTTP environment variable is set to an unexpected "
      "value, defaulting to false\"\n";
  const struct {
    const char* value;
    bool warns;
  } cases[] = {{"yes", true}, {"", true}, {"1", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("VDK_ALLOW_INSECURE_HTTP=") + tc.value);
    vdktest::VdkEnv env;
    env.home = home.Path().string();
    env.vars["VDK_ALLOW_INSECURE_HTTP"] = tc.value;
    env.detached = true;
    Ran r = RunVdk({"enroll", "--url", url, "--team", "acme"}, env);
    EXPECT_NE(r.code, 0);
    if (tc.warns) {
      const std::string first = r.err.substr(0, r.err.find('\n') + 1);
      EXPECT_TRUE(first.starts_with("time=") && first.ends_with(warning)) << r.err;
      EXPECT_EQ(r.err.find(warning, first.size()), std::string::npos) << "said twice\n" << r.err;
      EXPECT_THAT(r.err, ::testing::HasSubstr("only 'https' scheme is permitted"));
    } else {
      EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("VDK_ALLOW_INSECURE_HTTP")));
      EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("only 'https'")));
    }
  }
}

TEST(VdkMainTest, StartCreatesThePrivateDataDirectory) {
  vdktest::TempDir home;
  Ran r = RunVdk({"--version"}, home.Path().string());
  ASSERT_EQ(r.code, 0) << r.err;
  auto data = home.Path() / "Library" / "Application Support" / "Vardeko";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(VdkMainTest, RefusesToStartWithoutAHomeDirectory) {
  vdktest::TempDir cwd;
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Ran r = RunVdk({"--version"}, home);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("HOME is not set"), std::string::npos) << r.err;
  }
}

TEST(VdkMainTest, RefusesARelativeHomeAndWritesNothingInTheWorkingDirectory) {
  vdktest::TempDir cwd;
  for (const char* home : {"home", "./home", "~"}) {
    SCOPED_TRACE(home);
    vdktest::VdkEnv env;
    env.home = home;
    env.dir = cwd.Path().string();
    Ran r = RunVdk({"--version"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("error: HOME is not an absolute path (\"") + home +
                         "\"): vdk keeps accounts, tokens and keys under the home directory and "
                         "will not put them in the working directory\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

TEST(VdkMainTest, RefusesAHomeThatIsNotAnExistingDirectoryAndCreatesNothing) {
  vdktest::TempDir base;
  vdktest::WriteFile(base.Path() / "file", "", 0600);
  const struct {
    std::string home;
    const char* reason;
  } cases[] = {
      {(base.Path() / "no" / "such" / "home").string(), "no such file or directory"},
      {(base.Path() / "file").string(), "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    // A command that logs and reads the account state, and one that does
    // neither: both stop before anything is made.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list-servers"}, std::vector<std::string>{"--version"}}) {
      vdktest::VdkEnv env;
      env.home = c.home;
      env.dir = base.Path().string();
      Ran r = RunVdk(args, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: HOME is not an existing directory (\"" + c.home + "\": " + c.reason +
                           "): vdk keeps accounts, tokens and keys under the home directory and "
                           "will not create it\n");
    }
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(base.Path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"file"});
}

TEST(VdkMainTest, AnUncreatableDataDirectoryIsReportedAndStartGoesOn) {
  vdktest::TempDir home;
  // A file where the Application Support folder should be; the log folder
  // beside it can still be made.
  std::filesystem::create_directories(home.Path() / "Library");
  vdktest::WriteFile(home.Path() / "Library" / "Application Support", "", 0600);
  Ran r = RunVdk({"--version"}, home.Path().string());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.rfind("failed to create data directory: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("not a directory"), std::string::npos) << r.err;
  // Under the failure, what is in the way and what to do, as HOME's
  // refusals say it.
  EXPECT_THAT(r.err, ::testing::EndsWith("\nerror: \"" + home.Path().string() +
                                         "/Library/Application Support\" is not a directory: vdk "
                                         "keeps accounts, tokens and keys under the home directory "
                                         "and needs a folder of that name there: move the file "
                                         "away\n"));
  EXPECT_EQ(r.out, "vdk version " + version::Text() + "\n");
}

// A file in the way of both folders, or a HOME the user cannot write:
// after the failures' own lines, one line that says what to do.
TEST(VdkMainTest, AHomeInTheWayOfTheProgramsFoldersSaysWhatToDo) {
  vdktest::TempDir base;
  ASSERT_EQ(::chmod(base.Path().c_str(), 0755), 0);
  const fs::path home = base.Path() / "home";
  fs::create_directories(home);
  const std::string tail =
      ": vdk keeps accounts, tokens and keys under the home directory and needs ";
  struct Case {
    std::string name;
    bool as_other;  // run as another user, for whom HOME is not writable
    std::string says;
  };
  const Case cases[] = {
      {"Library is a file", false,
       "error: \"" + (home / "Library").string() + "\" is not a directory" + tail +
           "a folder of that name there: move the file away\n"},
      {"HOME is not writable", true,
       "error: HOME is not writable (\"" + home.string() + "\": permission denied)" + tail +
           "to write there: make it writable, or set HOME to a directory of yours\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "Library");
    if (c.as_other) {
      if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) {
        ADD_FAILURE() << "skipped: " << why;
        continue;
      }
      ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    } else {
      vdktest::WriteFile(home / "Library", "", 0600);
    }
    process::Command cmd;
    cmd.name = c.as_other ? "/usr/bin/setpriv" : VDK_BINARY;
    if (c.as_other) {
      cmd.args = {"--reuid=" + std::to_string(vdktest::kOtherUid),
                  "--regid=" + std::to_string(vdktest::kOtherUid), "--clear-groups", "--",
                  VDK_BINARY};
    }
    cmd.args.push_back("--version");
    cmd.SetEnv("HOME", home.string());
    cmd.UnsetEnv("TMPDIR");
    Ran r = vdktest::RunCapturing(std::move(cmd));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("failed to create data directory: ", 0), 0u) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("\nfailed to init logging: ")) << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith("\n" + c.says)) << r.err;
    // Said once, after the last of the two failures.
    EXPECT_EQ(r.err.find(c.says), r.err.size() - c.says.size()) << r.err;
  }
}

#if VDK_STATIC_DEPS
// The libraries the program is linked with statically, and libcurl (loaded
// at the first request), are none of the shared libraries it names: each
// one mapped and bound at start-up slows every command, those that ssh and
// kubectl run before their own work included.
TEST(VdkMainTest, NamesNoSharedLibraryItLinksStatically) {
  const std::string dynamic = vdktest::RunTool({"readelf", "-d", VDK_BINARY});
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  for (const char* lib : {"libgrpc", "libgpr", "libupb", "libprotobuf", "libabsl_", "libre2",
                          "libssl", "libcrypto", "libcurl", "libsodium", "libsqlite3"}) {
    EXPECT_EQ(dynamic.find(std::string("[") + lib), std::string::npos) << lib << "\n" << dynamic;
  }
}
#endif

}  // namespace
