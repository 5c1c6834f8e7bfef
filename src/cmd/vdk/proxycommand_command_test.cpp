// `vdk proxycommand` through the real program: the printed configuration
// block, the argument and loop checks, and a connect-mode failure that
// leaves standard output (the local ssh's SSH stream) empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "cmd/vdk/server_commands_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ProxyCommandTest : public vdktest::ServerCommandsTest {
 protected:
  std::string Exe() const { return fs::canonical(VDK_BINARY).string(); }
  // The printed block for the carried words.
  std::string Block(const std::string& resolve_words, const std::string& words) const {
    return "# To use Vemo proxycommand, add this configuration block to your $HOME/.ssh/config\n"
           "Match exec \"" +
           Exe() + " resolve -q " + resolve_words + " %h\"\n    ProxyCommand \"" + Exe() +
           "\" proxycommand " + words + " %h\n    UserKnownHostsFile \"" + Data().string() +
           "/proxycommand_known_hosts\"\n\n";
  }
};

TEST_F(ProxyCommandTest, PrintModeBlocks) {
  struct Case {
    std::vector<std::string> args;
    std::string resolve_words, words;
  };
  const Case cases[] = {
      {{"proxycommand", "--config"}, "", ""},
      {{"proxycommand", "--config", "--team", "t"}, "--team t", "--team t"},
      // Bastions are not carried.
      {{"proxycommand", "--config", "--via", "b1"}, "", ""},
      // resolve has no --account: only the ProxyCommand carries it.
      {{"proxycommand", "--config", "--account", "bob"}, "", "--account bob"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    vdktest::Ran r = Run(tc.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Block(tc.resolve_words, tc.words));
  }
}

TEST_F(ProxyCommandTest, ArgumentAndLoopFailuresComeFirstWithNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> depth;
    std::string error;
  };
  const std::string not_enrolled =
      "you are not currently enrolled in any teams. Please run 'vdk enroll' to enroll in your "
      "team";
  const Case cases[] = {
      {{"proxycommand"}, std::nullopt, "single target host expected"},
      {{"proxycommand", "a", "b"}, std::nullopt, "single target host expected"},
      {{"proxycommand", "web01"},
       "abc",
       "Failed parsing env:VDK__PROXYCOMMAND_DEPTH: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"proxycommand", "web01"},
       "40000",
       "Failed parsing env:VDK__PROXYCOMMAND_DEPTH: strconv.ParseInt: parsing \"40000\": value "
       "out of range"},
      {{"proxycommand", "web01"}, "17", "Detected proxycommand loop: reached max depth of 17"},
      // These pass the guard and stop at the missing enrolment.
      {{"proxycommand", "web01"}, "15", not_enrolled},
      {{"proxycommand", "web01"}, "16", not_enrolled},
      {{"proxycommand", "web01"}, "-3", not_enrolled},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.back() + " " + tc.depth.value_or("<unset>"));
    vdktest::Ran r = Run(tc.args, {{"VDK__PROXYCOMMAND_DEPTH", tc.depth}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("error: " + tc.error + "\n"));
  }
}

}  // namespace
